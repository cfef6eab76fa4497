"""Where a run's time goes: the console's cuts of a boot, found as the bytes
come, and laps that add up to the run's wall time."""

import unittest

from boardtools.emulator import timings

CONSOLE = [  # (host time, what the console shows then)
    (10.0, b"BdsDxe: loading Boot0002 \"EFI Internal Shell\"\r\n"),
    (12.0, b"Press ESC in 5 seconds to skip startup.nsh or any oth"),
    (12.1, b"er key to continue.\r\nShell> dh -p LoadedImage\r\n"),
    (13.5, b"Shell> fs0:\\ExpanderProbe.efi\r\n"),
    (14.0, b"Shell> fs0:\\SmbiosDump.efi\r\n"),
    (15.0, b"Shell> fs0:\\vmlinuz initrd=\\initrd.img console=ttyS0 quiet panic=-1\r\n"),
    (20.5, b"[    4.255404] reboot: Pow"),
    (20.6, b"er down\r\n"),
]


class MilestonesTest(unittest.TestCase):
    def milestones(self, console):
        milestones = timings.Milestones()
        for now, chunk in console:
            milestones.feed(chunk, now)
        return milestones

    def test_a_boot_with_linux_cut_where_the_console_shows(self):
        milestones = self.milestones(CONSOLE)
        self.assertEqual(milestones.seen, {timings.PROMPT: 12.1, timings.PROBES: 13.5, timings.LINUX: 15.0,
                                           timings.POWER_DOWN: 20.6})
        self.assertEqual(milestones.kernel_seconds, 4.255404)
        stages = timings.boot_stages(9.0, 21.0, milestones)
        self.assertEqual([stage for stage, _ in stages],
                         ["firmware", "dispatch", "probes", "linux-start", "linux", "power-off"])
        self.assertAlmostEqual(dict(stages)["linux-start"], 20.6 - 4.255404)

    def test_a_missing_cut_merges_into_the_next_and_cuts_stay_in_order(self):
        # Without Linux, and with the probes' line never seen.
        milestones = self.milestones([CONSOLE[1], CONSOLE[2]])
        self.assertEqual(timings.boot_stages(9.0, 30.0, milestones),
                         [("firmware", 12.1), ("power-off", 30.0)])
        # A kernel clock longer than the boot: its start is cut at the one before.
        milestones = self.milestones(CONSOLE[:6] + [(16.0, b"[   40.0] reboot: Power down\r\n")])
        stages = timings.boot_stages(9.0, 17.0, milestones)
        self.assertEqual([at for _, at in stages], sorted(at for _, at in stages))
        self.assertEqual(dict(stages)["linux-start"], 15.0)


class StopwatchTest(unittest.TestCase):
    def test_laps_add_up_to_the_total_and_the_report_names_the_longest(self):
        clock = iter([0.0, 2.0, 2.5, 7.0, 31.0]).__next__
        stopwatch = timings.Stopwatch(clock)
        stopwatch.lap("plan")                                    # 2.0
        stopwatch.lap("build")                                   # 0.5
        started = stopwatch.clock()                              # 7.0: QEMU starts
        stopwatch.laps_at([("build", started), ("firmware", 12.0), ("power-off", 30.0)])
        stopwatch.lap("collection")                              # 1.0
        self.assertEqual(stopwatch.text(),
                         "plan 2.0\nbuild 5.0\nfirmware 5.0\npower-off 18.0\ncollection 1.0\ntotal 31.0\n")
        self.assertAlmostEqual(sum(stopwatch.stages.values()), stopwatch.total())
        self.assertEqual(stopwatch.summary(), "Time: 31.0 s in all; longest: power-off 18.0 s, build 5.0 s")
        self.assertEqual(stopwatch.as_json()["total"], 31.0)


if __name__ == "__main__":
    unittest.main()
