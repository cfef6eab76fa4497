"""The audit of a machine's System Slots records without a board file
(audit.py, tools/check-slots --smbios DUMP [--lspci LSPCI]).

Records are the example board's first record (finished-boot/smbios.bin:
Slot 1, In Use at 0000:01:00.0, x16, hot-plug) with fields changed. The
lspci excerpts in audit/ are written for the rules:
- two-slots.txt: the host bridge; Slot #1 at 00:02.0 (HotPlug+, LnkCap x16,
  LnkSta x4) with a card at 01:00.0; Slot #2 at 00:03.0 (HotPlug-, x8),
  empty, bus 02 behind it;
- slot-numbers.txt: Slot #257 at 00:02.0; 00:04.0, a root port without a
  slot (no SltCap) or a link status (no LnkSta), bus 03 behind it;
- bridges.txt: a switch card in Slot #1 at 00:02.0 (its upstream port
  01:00.0); a PCI bridge without an Express capability at 00:1e.0, bus 05
  behind it holding conventional PCI slots, a card at device 01.
"""

import contextlib
import dataclasses
import io
import itertools
import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from unittest import mock

from boardtools.checks import audit, osview

from boardtools.cli import check_slots

from boardtools.tables import lspci, smbios, type9

TESTS = Path(__file__).resolve().parent
FINISHED = TESTS / "finished-boot"
EXCERPTS = TESTS / "audit"
REAL_MACHINES = TESTS / "real-machines"
_, EXAMPLE_RECORDS = type9.read_file(FINISHED / "smbios.bin")
SLOT_1 = EXAMPLE_RECORDS[0]
BOOT_LSPCI = osview.parse_init_output((FINISHED / "os-init.log").read_text()).lspci

# SMBIOS codes.
X4, X8, X16, UNKNOWN_WIDTH = 0x0A, 0x0B, 0x0D, 0x02
AVAILABLE, IN_USE, UNKNOWN_USAGE = 3, 4, 2
M2_SOCKET = 0x14
PME, PME_HOT_PLUG = 0x01, 0x03


def at(bus, device, function=0, segment=0):
    return {"segment": segment, "bus": bus, "devfn": device << 3 | function}


def record(**changes):
    return dataclasses.replace(SLOT_1, **changes)


def functions(name):
    return lspci.parse_lspci((EXCERPTS / name).read_text())


def verdict(rows, rule, subject="record 1, "):
    found = [row for row in rows if row.rule == rule and row.subject.startswith(subject)]
    assert len(found) == 1, (rule, subject, rows)
    return found[0].verdict, found[0].detail, found[0].warns


H, B, NA, W = audit.HOLDS, audit.BROKEN, audit.NOT_APPLICABLE, audit.WARNING
RULE_ORDER = [rule.key for rule in audit.RULES]


class RecordRulesTest(unittest.TestCase):
    def test_each_rule_against_lspci(self):
        # (rule, excerpt, the record's changes, verdict, detail); a width
        # left at 0 is the one not-applicable row that warns too.
        cases = [
            ("address", "two-slots.txt", {}, H, "lspci shows 0000:01:00.0 (Endpoint)"),
            ("address", "two-slots.txt", at(0, 3), H, "lspci shows 0000:00:03.0 (Root Port)"),
            ("address", "two-slots.txt", at(2, 0), H, "0000:02:00.0 is on bus 02 behind port 0000:00:03.0"),
            ("address", "two-slots.txt", at(7, 0), B,
             "0000:07:00.0, but lspci shows no function there and no bridge with bus 07 behind it"),
            ("address", "two-slots.txt", at(1, 0, segment=1), B,
             "0001:01:00.0, but lspci shows no function there and no bridge with bus 01 behind it"),
            ("usage", "two-slots.txt", {}, H, "In Use, lspci shows 0000:01:00.0 behind port 0000:00:02.0"),
            ("usage", "two-slots.txt", {"current_usage": AVAILABLE, **at(0, 3)}, H,
             "Available, lspci shows nothing behind port 0000:00:03.0"),
            ("usage", "two-slots.txt", {"current_usage": AVAILABLE, **at(0, 2)}, B,
             "Available, but lspci shows 0000:01:00.0 behind port 0000:00:02.0"),
            ("usage", "two-slots.txt", at(2, 0), B, "In Use, but lspci shows nothing behind port 0000:00:03.0"),
            ("usage", "two-slots.txt", {"current_usage": UNKNOWN_USAGE}, NA, "Current Usage Unknown"),
            ("usage", "two-slots.txt", at(0, 0), NA,
             "no port: lspci shows no downstream bridge at 0000:00:00.0 or above bus 00"),
            ("id", "two-slots.txt", at(9, 0x1F), NA,
             "no port: lspci shows no downstream bridge at 0000:09:1f.0 or above bus 09"),
            # The port of a switch card is the root port above it; PCI
            # slots sharing a bus are told apart by their device.
            ("usage", "bridges.txt", {}, H, "In Use, lspci shows 0000:01:00.0 behind port 0000:00:02.0"),
            ("usage", "bridges.txt", at(5, 1), H, "In Use, lspci shows 0000:05:01.0 behind port 0000:00:1e.0"),
            ("usage", "bridges.txt", {"current_usage": AVAILABLE, **at(5, 2)}, H,
             "Available, lspci shows nothing behind port 0000:00:1e.0"),
            ("usage", "bridges.txt", {"current_usage": AVAILABLE, **at(5, 1)}, B,
             "Available, but lspci shows 0000:05:01.0 behind port 0000:00:1e.0"),
            ("id", "two-slots.txt", {}, H, "ID 1, port 0000:00:02.0 Slot #1"),
            ("id", "two-slots.txt", {"slot_id": 2}, W, "ID 2, port 0000:00:02.0 Slot #1"),
            # The drivers publish the low byte of Slot #257: broken, rightly.
            ("id", "slot-numbers.txt", {}, W, "ID 1, port 0000:00:02.0 Slot #257 (the ID is its low byte)"),
            ("id", "slot-numbers.txt", {"slot_id": 2}, W, "ID 2, port 0000:00:02.0 Slot #257"),
            ("id", "slot-numbers.txt", at(3, 0), NA, "port 0000:00:04.0 shows no slot (no SltCap Slot #)"),
            ("id", "two-slots.txt", {"slot_type": M2_SOCKET}, NA,
             f"slot type {type9.slot_type_text(M2_SOCKET)}: its ID is no _SUN"),
            ("hotplug", "two-slots.txt", {}, H, "hot-plug set, port 0000:00:02.0 HotPlug+"),
            ("hotplug", "two-slots.txt", {"characteristics2": PME}, B,
             "hot-plug not set, port 0000:00:02.0 HotPlug+"),
            ("hotplug", "two-slots.txt", at(2, 0), B, "hot-plug set, port 0000:00:03.0 HotPlug-"),
            ("hotplug", "two-slots.txt", {"characteristics1": 0x01}, NA,
             "the record says its characteristics are unknown"),
            ("hotplug", "two-slots.txt", {"length": 0x0C, "characteristics2": None}, NA,
             "the record's 12 bytes hold no Slot Characteristics 2"),
            ("hotplug", "slot-numbers.txt", at(3, 0), NA, "port 0000:00:04.0 shows no SltCap HotPlug"),
            ("slot width", "two-slots.txt", {}, H, "x16, port 0000:00:02.0 LnkCap Width x16"),
            ("slot width", "two-slots.txt", {"data_bus_width": X8}, B, "x8, port 0000:00:02.0 LnkCap Width x16"),
            ("slot width", "two-slots.txt", {"data_bus_width": 0}, NA, "Slot Data Bus Width is 0: not stated"),
            ("slot width", "two-slots.txt", {"data_bus_width": UNKNOWN_WIDTH}, NA,
             f"Slot Data Bus Width is {type9.width_text(UNKNOWN_WIDTH)}, no lane count"),
            ("base width", "two-slots.txt", {"data_bus_width_base": 4}, H,
             "4 lanes, port 0000:00:02.0 LnkSta Width x4 and LnkCap Width x16"),
            ("base width", "two-slots.txt", {"data_bus_width_base": 16}, H,
             "16 lanes, port 0000:00:02.0 LnkSta Width x4 and LnkCap Width x16"),
            ("base width", "two-slots.txt", {"data_bus_width_base": 8}, B,
             "8 lanes, port 0000:00:02.0 LnkSta Width x4 and LnkCap Width x16"),
            ("base width", "two-slots.txt", {}, NA, "Data Bus Width (Base) is 0: not stated"),
            # A width code where a lane count belongs: compared by its own rule only.
            ("base width", "two-slots.txt", {"data_bus_width_base": 13}, NA,
             "Data Bus Width (Base) 13 is no lane count (see its own rule)"),
            # 8 is eight lanes, or code 08h, x1: the port's x4 link reads neither.
            ("base width", "two-slots.txt", {"data_bus_width_base": 8, **at(0, 3)}, H,
             "8 lanes, port 0000:00:03.0 LnkSta Width x8 and LnkCap Width x8"),
            ("base width", "ranges.txt", {"data_bus_width_base": 8, **at(0, 6)}, W,
             "8 lanes, port 0000:00:06.0 LnkSta Width x1 and LnkCap Width x1; as a width code 8 is x1"),
            ("base width", "bridges.txt", {"data_bus_width_base": 4, **at(5, 1)}, NA,
             "port 0000:00:1e.0 shows no link width"),
            ("slot width", "bridges.txt", at(5, 1), NA, "port 0000:00:1e.0 shows no LnkCap Width"),
            ("base width", "slot-numbers.txt", {"data_bus_width_base": 16, **at(3, 0)}, H,
             "16 lanes, port 0000:00:04.0 LnkCap Width x16"),
            ("base width", "two-slots.txt", {"length": 0x11, "data_bus_width_base": None}, NA,
             "the record's 17 bytes hold no Data Bus Width (Base) (an SMBIOS 3.2 field)"),
        ]
        for rule, excerpt, changes, want, detail in cases:
            with self.subTest(rule=rule, excerpt=excerpt, changes=changes):
                rows = audit.audit([record(**changes)], functions(excerpt))
                warns = want == NA and detail.endswith(": not stated") and rule != "base width"
                self.assertEqual(verdict(rows, rule), (want, detail, warns))

    def test_an_unplaced_record_is_held_to_no_port(self):
        rows = audit.audit([record(segment=0xFFFF, bus=0xFF, devfn=0xFF)], functions("two-slots.txt"))
        self.assertEqual(verdict(rows, "placed"),
                         (W, "ffff:ff:1f.7 holds segment FFFF, bus FF, device/function FF, SMBIOS's "
                             "\"no bus address\"; lspci shows port 0000:00:02.0 with Slot #1: by the _SUN "
                             "convention the firmware knew the slot's port", False))
        for rule in ("address", "usage", "id", "hotplug", "slot width", "base width"):
            self.assertEqual(verdict(rows, rule), (NA, "no PCI place (see the first rule)", False))

    def test_rules_of_the_records_alone(self):
        cases = [
            ("placed", {}, H, "0000:01:00.0"),
            ("placed", {"bus": 0xFF}, W, "0000:ff:00.0 holds bus FF, SMBIOS's \"no bus address\""),
            ("placed", {"length": 0x0D, "segment": None, "bus": None, "devfn": None}, NA,
             "the record's 13 bytes hold no Bus Address (an SMBIOS 2.6 field)"),
            ("physical width", {"slot_physical_width": X16, "data_bus_width": X8}, H, "physical x16, slot x8"),
            ("physical width", {"slot_physical_width": X8, "data_bus_width": X8}, H, "physical x8, slot x8"),
            ("physical width", {"slot_physical_width": X4, "data_bus_width": X8}, B, "physical x4, slot x8"),
            ("physical width", {}, NA, "Slot Physical Width is 0: not stated"),
            ("physical width", {"slot_physical_width": X16, "data_bus_width": 0}, NA,
             "Slot Data Bus Width is 0: not stated"),
            ("physical width", {"length": 0x11, "slot_physical_width": None}, NA,
             "the record's 17 bytes hold no Slot Physical Width (an SMBIOS 3.4 field)"),
        ]
        for rule, changes, want, detail in cases:
            with self.subTest(rule=rule, changes=changes):
                rows = audit.audit([record(**changes)])
                warns = want == NA and detail.endswith(": not stated")
                self.assertEqual(verdict(rows, rule), (want, detail, warns))
                self.assertEqual([row for row in rows if row.rule in audit.LSPCI_RULES], [])

    def test_short_records(self):
        # SMBIOS 2.0's record is 12 bytes, its last field Characteristics 1;
        # a shorter one is held to no rule and gives no port its record.
        smbios_2_0 = record(length=0x0C, characteristics2=None, segment=None, bus=None, devfn=None,
                            data_bus_width_base=None, peer_groups=None, slot_information=None,
                            slot_physical_width=None, slot_pitch=None, slot_height=None)
        cut = dataclasses.replace(smbios_2_0, length=0x0B, characteristics1=None)
        rows = audit.audit([cut], functions("two-slots.txt"))
        record_rows = [row for row in rows if row.rule != "port record"]
        self.assertEqual(len(record_rows), len(audit.RULES) - 1)
        self.assertEqual({(row.verdict, row.detail) for row in record_rows},
                         {(NA, "the record's 11 bytes end before its SMBIOS 2.0 fields do")})
        self.assertEqual([row.detail for row in rows if row.rule == "port record"],
                         ["Slot #1, but no record has ID 1", "Slot #2, but no record has ID 2"])
        self.assertEqual([row.rule for row in audit.audit([cut])],
                         [rule for rule in RULE_ORDER if rule not in audit.LSPCI_RULES])
        rows = audit.audit([smbios_2_0], functions("two-slots.txt"))
        self.assertEqual(verdict(rows, "placed"),
                         (NA, "the record's 12 bytes hold no Bus Address (an SMBIOS 2.6 field)", False))
        self.assertEqual(verdict(rows, "port record", "port 0000:00:02.0"),
                         (NA, "Slot #1: record 1, Slot 1 (ID 1), no PCI place", False))

    def test_each_width_code_is_its_lanes(self):
        for code, lanes in ((0x08, 1), (0x09, 2), (0x0A, 4), (0x0B, 8), (0x0C, 12), (0x0D, 16), (0x0E, 32)):
            with self.subTest(code=code):
                rows = audit.audit([record(slot_physical_width=code, data_bus_width=code)])
                self.assertEqual(verdict(rows, "physical width"), (H, f"physical x{lanes}, slot x{lanes}", False))

    def test_slot_types_whose_id_is_a_sun(self):
        # PCI, PCI-66, AGP, PCI-X and PCI Express slots; not EISA, NuBus or M.2.
        cases = [(0x06, True), (0x0E, True), (0x0F, True), (0x12, True), (0x13, True), (0xA5, True),
                 (0xB6, True), (0xC4, True), (0x1F, True), (0x05, False), (0x0D, False), (0x14, False)]
        for slot_type, sun in cases:
            with self.subTest(slot_type=slot_type):
                rows = audit.audit([record(slot_type=slot_type)], functions("two-slots.txt"))
                self.assertEqual(verdict(rows, "id")[0], H if sun else NA)

    def test_records_sharing_an_id_or_a_designation(self):
        one, two = record(), record(designation="Slot 2", slot_id=2)
        twin_id = record(designation="Slot 2")
        twin_name = record(slot_id=2)
        m2 = record(designation="M.2", slot_type=M2_SOCKET)
        cases = [
            ([one, two], "unique id", (H, "ID 1", False)),
            ([one, two], "unique designation", (H, "Designation \"Slot 1\"", False)),
            ([one, twin_id], "unique id", (W, f"ID 1 is also record 2, {twin_id.name}'s", False)),
            ([one, twin_name], "unique designation",
             (W, f"Designation \"Slot 1\" is also record 2, {twin_name.name}'s", False)),
            # An M.2 socket's ID is no _SUN, so no PCI slot shares it.
            ([one, m2], "unique id", (H, "ID 1", False)),
            ([m2, one], "unique id", (NA, f"slot type {type9.slot_type_text(M2_SOCKET)}: its ID is no _SUN",
                                      False)),
            ([record(designation=None)], "unique designation", (NA, "no Designation", False)),
        ]
        for records, rule, want in cases:
            with self.subTest(rule=rule, records=[r.name for r in records]):
                self.assertEqual(verdict(audit.audit(records), rule), want)


class CommonMistakesTest(unittest.TestCase):
    """The mistakes real firmware makes, each rule holding and not on a
    record of its own; (rule, lspci excerpt or None, the record's changes,
    verdict, detail). ranges.txt: the host bridge; port 00:01.0 Slot #7
    with buses 08-09 behind it (a card's switch, its upstream port 08:00.0,
    a function at 09:00.0); port 00:06.0 Slot #0 (x1, a chip on the board
    at 0a:00.0); port 00:07.0 Slot #3, x4, empty; port 00:1c.0 without a
    slot, buses 0c-0e, a switch behind it whose downstream port 0d:01.0 is
    Slot #257, empty; in segment 0001 port 00:02.0 Slot #5 with a card."""

    def test_each_rule_holding_and_not(self):
        no_address = {"segment": 0xFFFF, "bus": 0xFF, "devfn": 0xFF}
        pci, pcie, m2, isa, u2 = 0x06, 0xA5, 0x17, 0x03, 0x24
        bits32, x1, x12, drive = 0x05, 0x08, 0x0C, 0x05
        cases = [
            # The host bridge: by lspci's class, or 00:00.0 without lspci.
            ("host bridge", None, {}, H, "0000:01:00.0"),
            ("host bridge", None, at(0, 0), W, "0000:00:00.0, the host bridge of every x86 machine"),
            ("host bridge", "two-slots.txt", {}, H, "0000:01:00.0 is no host bridge in lspci"),
            ("host bridge", "two-slots.txt", at(0, 2), H, "0000:00:02.0 is no host bridge in lspci"),
            ("host bridge", "two-slots.txt", at(0, 0), B,
             "In Use, at 0000:00:00.0, a host bridge (class 0600) in lspci"),
            ("host bridge", "two-slots.txt", {"current_usage": AVAILABLE, **at(0, 0)}, W,
             "Available, at 0000:00:00.0, a host bridge (class 0600) in lspci"),
            ("host bridge", None, no_address, NA, "no PCI place"),
            # A PCI-family slot without an address; by _SUN, the port that has its number.
            ("placed", None, {"slot_type": isa, **no_address}, NA,
             "slot type ISA: no PCI function, no bus address needed"),
            ("placed", None, {"slot_type": m2, **no_address}, W,
             "ffff:ff:1f.7 holds segment FFFF, bus FF, device/function FF, SMBIOS's \"no bus address\""),
            ("placed", "ranges.txt", {"slot_id": 3, **no_address}, W,
             "ffff:ff:1f.7 holds segment FFFF, bus FF, device/function FF, SMBIOS's \"no bus address\"; "
             "lspci shows port 0000:00:07.0 with Slot #3: by the _SUN convention the firmware knew the "
             "slot's port"),
            ("placed", "ranges.txt", {"slot_id": 3, "slot_type": m2, **no_address}, W,
             "ffff:ff:1f.7 holds segment FFFF, bus FF, device/function FF, SMBIOS's \"no bus address\""),
            ("placed", "ranges.txt", {"slot_id": 3, **at(0xFF, 0)}, W,
             "0000:ff:00.0 holds bus FF, SMBIOS's \"no bus address\"; lspci shows port 0000:00:07.0 with "
             "Slot #3: by the _SUN convention the firmware knew the slot's port"),
            ("placed", "ranges.txt", {"slot_id": 3, "devfn": 0xFF}, W,
             "0000:01:1f.7 holds device/function FF, SMBIOS's \"no bus address\"; lspci shows port "
             "0000:00:07.0 with Slot #3: by the _SUN convention the firmware knew the slot's port"),
            # Data Bus Width (Base): lanes, never wider than the slot.
            ("base lanes", None, {"data_bus_width_base": 16}, H, "16 lanes, slot x16"),
            ("base lanes", None, {"data_bus_width_base": 8}, H, "8 lanes, slot x16"),
            ("base lanes", None, {"data_bus_width_base": 12, "data_bus_width": x12}, H, "12 lanes, slot x12"),
            ("base lanes", None, {"data_bus_width_base": 13}, W,
             "13: not a lane count; as a width code it is x16"),
            ("base lanes", None, {"data_bus_width_base": 11}, W, "11: not a lane count; as a width code it is x8"),
            ("base lanes", None, {"data_bus_width_base": 10}, W, "10: not a lane count; as a width code it is x4"),
            ("base lanes", None, {"data_bus_width_base": 3}, W, "3: not a lane count, nor a width code"),
            ("base lanes", None, {"data_bus_width_base": 16, "data_bus_width": X8}, B, "16 lanes, slot x8"),
            ("base lanes", None, {"data_bus_width_base": 8, "data_bus_width": x1}, W,
             "8 lanes, slot x1; as a width code 8 is x1, the slot's own width"),
            ("base lanes", None, {"data_bus_width_base": 12, "data_bus_width": X8}, B, "12 lanes, slot x8"),
            ("base lanes", None, {"data_bus_width_base": 16, "data_bus_width": bits32}, NA,
             "Slot Data Bus Width is 32 bit, no lane count"),
            # Type and width agree.
            ("type width", None, {}, H, "x16 PCI Express"),
            ("type width", None, {"slot_type": u2, "data_bus_width": X4}, H,
             "x4 PCI Express Gen 4 SFF-8639 (U.2)"),
            ("type width", None, {"slot_type": pci, "data_bus_width": bits32}, H, "32 bit PCI"),
            ("type width", None, {"data_bus_width": bits32}, W,
             "32 bit PCI Express: a lane-based type with a bit width"),
            ("type width", None, {"slot_type": m2, "data_bus_width": bits32}, W,
             "32 bit M.2 Socket 3 (Mechanical Key M): a lane-based type with a bit width"),
            ("type width", None, {"slot_type": pci, "data_bus_width": x1}, W,
             "x1 PCI: a PCI bus type with a lane width"),
            ("type width", None, {"slot_type": pci, "data_bus_width": bits32, "slot_length": drive}, W,
             "32 bit PCI of length 2.5\" drive form factor: a drive bay typed as a PCI bus slot"),
            ("type width", None, {"slot_type": isa, "data_bus_width": 0x04}, NA, "slot type ISA: no PCI width"),
            # Behind a port: anywhere in its secondary-to-subordinate buses.
            ("address", "ranges.txt", {"slot_id": 7, **at(9, 0)}, H, "lspci shows 0000:09:00.0 (Endpoint)"),
            ("usage", "ranges.txt", {"slot_id": 7, **at(9, 0)}, H,
             "In Use, lspci shows 0000:09:00.0 behind port 0000:00:01.0"),
            ("address", "ranges.txt", {"slot_id": 7, **at(9, 3)}, H, "0000:09:03.0 is on bus 09 behind port "
                                                                      "0000:00:01.0"),
            ("usage", "ranges.txt", {"slot_id": 7, **at(9, 3)}, B,
             "In Use, but lspci shows nothing behind port 0000:00:01.0"),
        ]
        for rule, excerpt, changes, want, detail in cases:
            with self.subTest(rule=rule, excerpt=excerpt, changes=changes):
                rows = audit.audit([record(**changes)], functions(excerpt) if excerpt else None)
                self.assertEqual(verdict(rows, rule)[:2], (want, detail))

    def test_slot_types_by_family(self):
        # A 32-bit width on each type at the edges of the families: a lane
        # type warns, a PCI bus type holds, any other type is no PCI slot.
        lanes = (0x14, 0x17, 0x1F, 0x25, 0x26, 0x28, 0xA5, 0xC4, 0xC5, 0xC6)
        pci_bus = (0x06, 0x0E, 0x0F, 0x12, 0x13)
        neither = (0x05, 0x0D, 0x18, 0x1E, 0x29, 0x30, 0xA4, 0xC7)
        for codes, want in ((lanes, W), (pci_bus, H), (neither, NA)):
            for code in codes:
                with self.subTest(slot_type=hex(code)):
                    rows = audit.audit([record(slot_type=code, data_bus_width=0x05, **at(0xFF, 0))])
                    self.assertEqual(verdict(rows, "type width")[0], want)
                    # A slot without an address warns only where a PCI function sits in it.
                    self.assertEqual(verdict(rows, "placed")[0], NA if want == NA else W)
        # Each bit width, 8 to 128, on a lane type; Unknown and Other are neither.
        for width, want in ((0x03, W), (0x07, W), (0x02, H), (0x01, H), (0x08, H)):
            with self.subTest(width=width):
                rows = audit.audit([record(data_bus_width=width)])
                self.assertEqual(verdict(rows, "type width")[0], want)
        # A drive bay of either size typed as PCI; a long PCI slot.
        for length, want in ((0x05, W), (0x06, W), (0x04, H)):
            with self.subTest(length=length):
                rows = audit.audit([record(slot_type=0x06, data_bus_width=0x05, slot_length=length)])
                self.assertEqual(verdict(rows, "type width")[0], want)

    def test_records_sharing_a_bus_address(self):
        one, two = record(), record(designation="Slot 2", slot_id=2)
        three = record(designation="Slot 3", slot_id=3)
        rows = audit.audit([one, two, three])
        self.assertEqual([verdict(rows, "unique address", f"record {n}, ")[:2] for n in (1, 2, 3)], [
            (W, f"Bus Address 0000:01:00.0 is also record 2, {two.name}, record 3, {three.name}'s"),
            (W, f"Bus Address 0000:01:00.0 is also record 1, {one.name}, record 3, {three.name}'s"),
            (W, f"Bus Address 0000:01:00.0 is also record 1, {one.name}, record 2, {two.name}'s")])
        apart = audit.audit([one, dataclasses.replace(two, **at(2, 0))])
        self.assertEqual(verdict(apart, "unique address")[:2], (H, "Bus Address 0000:01:00.0"))
        # "No bus address" is no address to share.
        none = audit.audit([record(bus=0xFF), record(designation="Slot 2", bus=0xFF)])
        self.assertEqual(verdict(none, "unique address")[:2], (NA, "no Bus Address"))

    def test_a_port_record_within_the_port_s_buses(self):
        card = record(designation="Slot 7", slot_id=7, **at(9, 0))
        rows = audit.audit([card], functions("ranges.txt"))
        self.assertEqual(verdict(rows, "port record", "port 0000:00:01.0")[:2],
                         (H, f"Slot #7: record 1, {card.name}"))
        elsewhere = audit.audit([dataclasses.replace(card, **at(0x0A, 0))], functions("ranges.txt"))
        self.assertEqual(verdict(elsewhere, "port record", "port 0000:00:01.0")[:2],
                         (W, "Slot #7: record 1, Slot 7 (ID 7) at 0000:0a:00.0, neither the port nor behind "
                             "it (buses 08-09 behind it)"))


class PortRuleTest(unittest.TestCase):
    def test_every_numbered_port_has_its_record(self):
        slot_2 = record(designation="Slot 2", slot_id=2, current_usage=AVAILABLE, **at(0, 3))
        cases = [
            ("both", [record(), slot_2],
             [(H, "Slot #1: record 1, Slot 1 (ID 1)"), (H, "Slot #2: record 2, Slot 2 (ID 2)")]),
            ("no record of Slot #2", [record()],
             [(H, "Slot #1: record 1, Slot 1 (ID 1)"), (W, "Slot #2, but no record has ID 2")]),
            ("Slot #2's record at the other port", [record(), dataclasses.replace(slot_2, **at(0, 2))],
             [(H, "Slot #1: record 1, Slot 1 (ID 1)"),
              (W, "Slot #2: record 2, Slot 2 (ID 2) at 0000:00:02.0, neither the port nor behind it "
                  "(bus 02 behind it)")]),
            ("a place behind the other port", [record(**at(2, 0)), slot_2],
             [(W, "Slot #1: record 1, Slot 1 (ID 1) at 0000:02:00.0, neither the port nor behind it "
                  "(bus 01 behind it)"), (H, "Slot #2: record 2, Slot 2 (ID 2)")]),
            # A record that names no place names no other port either.
            ("Slot #1's record unplaced", [record(bus=0xFF, devfn=0xFF), slot_2],
             [(NA, "Slot #1: record 1, Slot 1 (ID 1), no PCI place"), (H, "Slot #2: record 2, Slot 2 (ID 2)")]),
        ]
        for name, records, want in cases:
            with self.subTest(name):
                rows = [row for row in audit.audit(records, functions("two-slots.txt"))
                        if row.rule == "port record"]
                self.assertEqual([row.subject for row in rows], ["port 0000:00:02.0", "port 0000:00:03.0"])
                self.assertEqual([(row.verdict, row.detail) for row in rows], want)


def check_slots_main(*arguments):
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = check_slots.main([str(argument) for argument in arguments])
    return status, stdout.getvalue(), stderr.getvalue()


def section(stdout, title):
    """The lines of the report's section ("Broken", "Warnings")."""
    lines = stdout.partition(f"\n{title}:\n")[2].splitlines()
    return [line.strip() for line in itertools.takewhile(lambda line: line.startswith("  "), lines)]


def failed_lines(stdout):
    return section(stdout, "Broken")


# SMBIOS System Slots (Type 9) offsets in the formatted area.
SLOT_ID, CURRENT_USAGE, CHARACTERISTICS_2, BUS = 0x09, 0x07, 0x0C, 0x0F


class ExampleBoardTest(unittest.TestCase):
    """The example board's boot: the dump its firmware wrote and the lspci
    Linux printed in the same boot."""

    def audit(self, *patches):
        """check-slots on the boot's dump with each (record index, offset,
        byte) patched, and the boot's lspci."""
        with tempfile.TemporaryDirectory() as folder:
            dump, lspci_file = Path(folder, "smbios.bin"), Path(folder, "lspci.txt")
            data = bytearray((FINISHED / "smbios.bin").read_bytes())
            slots = smbios.read_dump(bytes(data)).of_type(smbios.SYSTEM_SLOTS)
            for index, offset, value in patches:
                data[slots[index].offset + offset] = value
            dump.write_bytes(data)
            lspci_file.write_text(BOOT_LSPCI)
            return check_slots_main("--smbios", dump, "--lspci", lspci_file)

    def test_the_boot_holds(self):
        rows = audit.audit(EXAMPLE_RECORDS, lspci.parse_lspci(BOOT_LSPCI))
        self.assertLessEqual({row.verdict for row in rows}, {H, NA})
        # Each of the nine ports with its record.
        self.assertEqual(len([row for row in rows if row.rule == "port record"]), 9)
        status, stdout, stderr = self.audit()
        self.assertEqual((status, stderr), (0, ""), stdout)
        self.assertRegex(stdout, r"\nAudit passed: no rule broken, 13 warning\(s\); dmidecode \d")
        self.assertNotIn("Broken:", stdout)

    def test_a_changed_field_breaks_its_rule(self):
        # Record 1 is Slot 1, In Use behind its port 00:02.0; record 2 is
        # Slot 2: Available at its port 00:03.0, no hot-plug. An ID rests on
        # the _SUN convention: a warning, the exit status 0.
        cases = [
            ("ID", (1, SLOT_ID, 7), 0, [],
             ["record 2, Slot 2 (ID 7): ID = Slot # (_SUN convention): ID 7, port 0000:00:03.0 Slot #2",
              "port 0000:00:03.0: Slot # has a record: Slot #2, but no record has ID 2"]),
            ("Current Usage", (1, CURRENT_USAGE, IN_USE), 1,
             ["record 2, Slot 2 (ID 2): Current Usage: In Use, but lspci shows nothing behind port 0000:00:03.0"],
             []),
            ("hot-plug", (1, CHARACTERISTICS_2, PME_HOT_PLUG), 1,
             ["record 2, Slot 2 (ID 2): hot-plug = SltCap HotPlug: hot-plug set, port 0000:00:03.0 HotPlug-"], []),
            ("Bus Address", (0, BUS, 0x40), 1,
             ["record 1, Slot 1 (ID 1): Bus Address in lspci: 0000:40:00.0, but lspci shows no function "
              "there and no bridge with bus 40 behind it"],
             ["port 0000:00:02.0: Slot # has a record: Slot #1: record 1, Slot 1 (ID 1) at 0000:40:00.0, "
              "neither the port nor behind it (bus 01 behind it)"]),
            # An empty slot's port may be hidden: a warning, not broken.
            ("Bus Address of an empty slot", (1, BUS, 0x40), 0, [],
             ["record 2, Slot 2 (ID 2): Bus Address in lspci: Available at 0000:40:03.0, but lspci shows "
              "no function there and no bridge with bus 40 behind it: the port may be hidden while the "
              "slot is empty",
              "port 0000:00:03.0: Slot # has a record: Slot #2: record 2, Slot 2 (ID 2) at 0000:40:03.0, "
              "neither the port nor behind it (bus 02 behind it)"]),
        ]
        for name, patch, want_status, want_broken, want_warnings in cases:
            with self.subTest(name):
                status, stdout, stderr = self.audit(patch)
                self.assertEqual((status, stderr), (want_status, ""), stdout)
                self.assertEqual(failed_lines(stdout), want_broken)
                warned = [line for line in section(stdout, "Warnings") if "not stated" not in line]
                self.assertEqual(warned, want_warnings)

    def test_a_junit_file_has_a_case_per_rule(self):
        with tempfile.TemporaryDirectory() as folder:
            dump, lspci_file, junit = Path(folder, "smbios.bin"), Path(folder, "lspci.txt"), Path(folder, "a.xml")
            data = bytearray((FINISHED / "smbios.bin").read_bytes())
            slots = smbios.read_dump(bytes(data)).of_type(smbios.SYSTEM_SLOTS)
            data[slots[1].offset + CURRENT_USAGE] = IN_USE
            dump.write_bytes(data)
            lspci_file.write_text(BOOT_LSPCI)
            status, stdout, _ = check_slots_main("--smbios", dump, "--lspci", lspci_file, "--junit", junit)
            self.assertEqual(status, 1)
            suite = ElementTree.parse(junit).getroot()
            cases = suite.findall("testcase")
            self.assertEqual([case.get("name") for case in cases],
                             [rule.name for rule in audit.RULES] + ["dmidecode's reading"])
            failed = {case.get("name"): case.find("failure").text for case in cases
                      if case.find("failure") is not None}
            self.assertEqual(failed, {audit.RULE_NAMES["usage"]: "record 2, Slot 2 (ID 2): Current Usage: In Use, "
                                                                 "but lspci shows nothing behind port 0000:00:03.0"})
            self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                             (str(len(cases)), "1", "0"))
            # Each rule's warnings are its output: together, every row warning of the report.
            outputs = [line for case in cases if case.find("system-out") is not None
                       for line in case.find("system-out").text.splitlines()]
            _, report, _ = check_slots_main("--smbios", dump, "--lspci", lspci_file, "--format", "json")
            self.assertEqual(sorted(outputs), sorted(line for line in json.loads(report)["warnings"]
                                                     if not line.startswith(str(dump))))
            self.assertTrue(outputs)
            # Without lspci, the rules that need it are skipped, not passed.
            status, _, _ = check_slots_main("--smbios", FINISHED / "smbios.bin", "--junit", junit)
            skipped = [case.get("name") for case in ElementTree.parse(junit).getroot().findall("testcase")
                       if case.find("skipped") is not None]
            self.assertEqual(skipped, [audit.RULE_NAMES[key] for key in audit.LSPCI_RULES])
            # A skipped case says why, as the report does.
            messages = {case.find("skipped").get("message") for case in
                        ElementTree.parse(junit).getroot().findall("testcase") if case.find("skipped") is not None}
            self.assertEqual(len(messages), 1)
            self.assertNotIn("not run", messages)
            self.assertEqual(check_slots_main(FINISHED / "board.toml", "--smbios", FINISHED / "smbios.bin", "--junit", junit)[0], 2)

    def test_a_table_without_slot_records(self):
        # Each record's type made an OEM type: nothing to audit, and every
        # numbered port warns.
        status, stdout, stderr = self.audit(*[(index, 0, 0x80) for index in range(len(EXAMPLE_RECORDS))])
        self.assertEqual((status, stderr), (0, ""), stdout)
        self.assertIn("(--verbose for every rule):\n  (no Type 9 record)\n", stdout)
        self.assertIn("  port 0000:60:01.1: Slot # has a record: Slot #11, but no record has ID 11\n", stdout)
        self.assertRegex(stdout, r"\nAudit passed: no rule broken, 9 warning\(s\); dmidecode \S+ \(\S+\) "
                                 r"reads the 0 record\(s\) as our reader does\n$")


def labelled_verdicts(path=REAL_MACHINES / "verdicts.txt"):
    """{file: (exit status, broken lines, warning lines)} of verdicts.txt."""
    verdicts, current = {}, None
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        kind, _, text = line.partition(" ")
        if kind in ("B", "W"):
            verdicts[current][1 if kind == "B" else 2].append(text)
        else:
            current = kind
            verdicts[current] = (int(text), [], [])
    return verdicts


class RealMachinesTest(unittest.TestCase):
    """The labelled set: every real table under tests/real-machines/ with
    the verdicts a board engineer expects of it, under each dmidecode at
    hand (3.4 on PATH, 3.6 once cached)."""

    def test_each_real_table_meets_its_expected_verdicts(self):
        from tests.test_dmidecode import releases_at_hand
        expected = labelled_verdicts()
        dumps = sorted(REAL_MACHINES.glob("*.bin"))
        self.assertEqual(sorted(expected), [dump.name for dump in dumps])
        releases = releases_at_hand()
        if not releases:
            self.skipTest("neither dmidecode 3.4 on PATH nor 3.6 in the cache")
        met = 0
        for release, binaries in releases:
            for dump in dumps:
                with self.subTest(dump.name, release=release), mock.patch.dict(
                        os.environ, {"PATH": f"{binaries}{os.pathsep}{os.environ['PATH']}"}):
                    status, stdout, stderr = check_slots_main("--smbios", dump, "--format", "json")
                    self.assertEqual(stderr, "")
                    found = json.loads(stdout)
                    self.assertEqual(found["dmidecode"]["release"].split(".")[:2], release.split("."))
                    prefix = f"{dump}: "
                    self.assertEqual((status, found["broken"],
                                      [line.removeprefix(prefix) for line in found["warnings"]]),
                                     expected[dump.name])
                    met += 1
        print(f"\nreal tables: {len(dumps)}, dmidecode releases: {len(releases)}, "
              f"expected verdicts met: {met} of {len(dumps) * len(releases)}")

    def test_the_short_report_of_a_real_table(self):
        # Record 3 names the host bridge; the short report is one line a record.
        status, stdout, stderr = check_slots_main("--smbios", REAL_MACHINES / "SuperMicro-X9DBL.bin")
        self.assertEqual((status, stderr), (0, ""))
        self.assertIn("\n  3       6   CPU1 SLOT6 PCI-E 3.0 X16  0000:00:00.0  -     warning\n", stdout)
        self.assertIn("\nWarnings:\n  record 3, CPU1 SLOT6 PCI-E 3.0 X16 (ID 6): Bus Address is no host "
                      "bridge: 0000:00:00.0, the host bridge of every x86 machine\n", stdout)
        # A record before SMBIOS 2.6 has no Bus Address; one holding "none" says so.
        _, stdout, _ = check_slots_main("--smbios", REAL_MACHINES / "Gigabyte-GA-MA74GMT-S2.bin")
        self.assertIn("\n  1       7   PCI              -            -     warning\n", stdout)
        _, stdout, _ = check_slots_main("--smbios", REAL_MACHINES / "dell-precision-3620.bin")
        self.assertIn("\n  2       2   SLOT2        0000:ff:1f.7 (none)  -     warning\n", stdout)


class InputTest(unittest.TestCase):
    def test_bad_input_exits_2_with_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            not_lspci = Path(folder, "lspci.txt")
            not_lspci.write_text("Hello\n")
            Path(folder, "empty.txt").write_text("\n")
            not_dump = Path(folder, "dump.bin")
            not_dump.write_bytes(b"# dmidecode 3.4\n" * 4)
            cases = [
                ("not a dump", ["--smbios", not_dump],
                 f"check-slots: {not_dump}: not an SMBIOS dump: it starts with 23 20 64 6d 69, not an entry point"),
                ("a dump not there", ["--smbios", Path(folder, "none.bin")],
                 f"check-slots: {Path(folder, 'none.bin')}: No such file or directory"),
                ("not lspci", ["--smbios", FINISHED / "smbios.bin", "--lspci", not_lspci],
                 f"check-slots: {not_lspci}: not `lspci -vvv -nn -D` output: unreadable lspci line: 'Hello'"),
                ("an empty lspci file", ["--smbios", FINISHED / "smbios.bin", "--lspci", Path(folder, "empty.txt")],
                 f"check-slots: {Path(folder, 'empty.txt')}: no PCI function in it: not `lspci -vvv -nn -D` output"),
                ("lspci not there", ["--smbios", FINISHED / "smbios.bin", "--lspci", Path(folder, "none.txt")],
                 f"check-slots: {Path(folder, 'none.txt')}: No such file or directory"),
            ]
            for name, arguments, message in cases:
                with self.subTest(name):
                    status, stdout, stderr = check_slots_main(*arguments)
                    self.assertEqual((status, stdout), (2, ""))
                    self.assertTrue(stderr.startswith(message), stderr)
                    self.assertEqual(stderr.count("\n"), 1, stderr)


if __name__ == "__main__":
    unittest.main()
