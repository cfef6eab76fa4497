"""The machine layout: a checked board in, a q35 machine plan out.

Two sets of rules judge a board. The board file's own (board.py) are what
the drivers accept: any port the PCIe topology can name, one port per
address, a topology that fits in one HOB; a real machine's board file is
held to those alone (check-slots). The emulator's live here, and only boots
apply them (boot-board, --plan, --generate): what QEMU's q35 machine can
build (device 00 and 1F of bus 00 are its own; a function above 0 only
beside a present function 0; root ports only, on bus 00 or behind a
pxb-pcie expander bridge, so no port behind another port or a switch) and
what OVMF's bus numbering leaves room for. The plan says which device takes
which address and bus, and turns into QEMU's device arguments without
looking at the board again.
"""

from dataclasses import dataclass
from pathlib import Path

from . import plan, topology
from .board import BoardError

# q35 holds bus 0's device 0 (host bridge) and 0x1F (LPC, SATA, SMBus);
# -vga none frees device 1.
MACHINE_DEVICES = frozenset({0x00, 0x1F})
# A blank disk behind each virtio-blk card.
CARD_DISK_BYTES = 1 << 20
# OVMF reserves an I/O window behind every hot-plug root port unless QEMU's
# resource-reserve capability says otherwise. With hot-plug ports on more than
# one root bus its PCI enumeration then never finishes once there are more than
# a few of them (seen: 9 on bus 0 and 3 behind two expander bridges; 4 on each
# of 4 bridges), and the boot hangs before the shell. io-reserve=0 asks for no
# I/O window: a card's own I/O BARs still get one. The capability it adds sits
# in the list after the PCI Express capability, which stays at 0x54.
ROOT_PORT_IO_RESERVE = "io-reserve=0"


@dataclass
class Bridge:
    """A pxb-pcie expander bridge on bus 0 rooting another bus."""
    bus: int
    device: int

    @property
    def id(self):
        return f"pxb{self.bus:02x}"


@dataclass
class RootPort:
    port: object          # the board's Port
    parent: str           # pcie.0 or the bridge's id
    chassis: int
    multifunction: bool   # function 0 of a device with more functions

    @property
    def id(self):
        return f"rp{self.port.number}"


@dataclass
class MachinePlan:
    bridges: list
    root_ports: list
    topology_hob: bytes | None   # None: the board has no topology HOB


def _error(board, port, message, key=None):
    return BoardError(message, board.file, "port", port.number, key, port.address)


def plan_machine(board):
    """The plan for board (which met the board file's rules), or BoardError
    naming the port or bus the emulator cannot build."""
    for port in board.ports:
        if port.bus == 0 and port.device in MACHINE_DEVICES:
            raise _error(board, port, f"device {port.device:02X} of bus 00 is held by the q35 "
                                      f"machine: use a device from 01 to 1E", "device")

    present = [port for port in board.ports if port.present]
    functions = {}
    for port in present:
        functions.setdefault((port.bus, port.device), []).append(port.function)
    for port in present:
        if 0 not in functions[(port.bus, port.device)]:
            raise _error(board, port, f"QEMU has function {port.function} of "
                                      f"{port.bus:02X}:{port.device:02X} only beside a present "
                                      f"function 0: add a port at "
                                      f"{port.bus:02X}:{port.device:02X}.0", "function")

    # A card answers as device 0 function 0 on its port's secondary bus: a
    # port said to be missing there would be the card itself.
    secondary = plan.secondary_buses(board)
    cards = {(secondary[port.number], 0, 0): port for port in present if port.card is not None}
    for port in board.ports:
        card_port = cards.get((port.bus, port.device, port.function))
        if not port.present and card_port is not None:
            raise _error(board, port, f"present = false, but the {card_port.card} card behind "
                                      f"{plan.port_name(card_port)} answers at {port.address} "
                                      f"(OVMF gives that port bus {port.bus:02X}): remove this "
                                      f"port, or move it where nothing answers")

    # Expander bridges root the other buses; each takes a free device number
    # on bus 0, from the top down.
    expander_buses = sorted({port.bus for port in present if port.bus != 0})
    taken = MACHINE_DEVICES | {port.device for port in board.ports if port.bus == 0}
    free = [device for device in range(0x1E, 0, -1) if device not in taken]
    if len(expander_buses) > len(free):
        raise BoardError(f"no free device number on bus 00 for the expander bridge of bus "
                         f"{expander_buses[len(free)]:02X} (each expander bus takes one): free a "
                         f"device number of bus 00 (a port there takes one, present or not), or "
                         f"use fewer root buses", board.file)

    # Every port takes the next bus number after its root bus's last for its
    # secondary bus, so a root bus must leave room before the next one. This
    # also bounds the present ports to 255, so QEMU's 8-bit chassis numbers
    # (one per root port) always suffice.
    roots = [0] + expander_buses
    for index, bus in enumerate(roots):
        limit = roots[index + 1] if index + 1 < len(roots) else 0x100
        count = sum(1 for port in present if port.bus == bus)
        if bus + count >= limit:
            clash = f"into bus {limit:02X} of an expander bridge" if limit < 0x100 else "past bus FF"
            fix = (f"move the ports of bus {limit:02X} to bus {bus + count + 1:02X} or above"
                   if limit < 0x100 else
                   f"move the ports of bus {bus:02X} to bus {0xFF - count:02X} or below")
            raise BoardError(f"bus {bus:02X}: its {count} present port(s) take the next {count} "
                             f"bus number(s) as secondary buses, which runs {clash}: {fix}, or "
                             f"put fewer present ports on bus {bus:02X}", board.file)

    # The board file's rules saw that the topology fits in one HOB.
    hob = (topology.topology_hob([port for port in board.ports if port.in_topology])
           if board.topology else None)

    bridges = [Bridge(bus, device) for bus, device in zip(expander_buses, free)]
    parents = {0: "pcie.0"} | {bridge.bus: bridge.id for bridge in bridges}
    root_ports = [RootPort(port, parents[port.bus], chassis,
                           port.function == 0 and len(functions[(port.bus, port.device)]) > 1)
                  for chassis, port in enumerate(present, start=1)]
    return MachinePlan(bridges, root_ports, hob)


def card_disks(plan, folder):
    """The disk image each virtio-blk card reads, by port number."""
    return {root.port.number: Path(folder) / f"card{root.port.number}.img"
            for root in plan.root_ports if root.port.card == "virtio-blk"}


def device_arguments(plan, folder):
    """QEMU arguments for the plan's bridges, root ports and cards; the
    cards' disks are named in folder (card_disks)."""
    disks = card_disks(plan, folder)
    arguments = []
    for bridge in plan.bridges:
        arguments += ["-device", f"pxb-pcie,id={bridge.id},bus_nr={bridge.bus},bus=pcie.0,"
                                 f"addr={bridge.device:#x}"]
    for root in plan.root_ports:
        port = root.port
        options = [f"pcie-root-port,id={root.id}", f"bus={root.parent}", f"chassis={root.chassis}",
                   f"slot={port.slot}", f"addr={port.device:#x}.{port.function}",
                   f"x-width={port.width}", f"hotplug={'on' if port.hotplug else 'off'}",
                   ROOT_PORT_IO_RESERVE]
        if root.multifunction:
            options.append("multifunction=on")
        arguments += ["-device", ",".join(options)]
        if port.card == "nvme":
            arguments += ["-device", f"nvme,bus={root.id},serial=board-card-{port.number}"]
        elif port.card == "nic":
            # An Intel 82574L with no option ROM, so OVMF spends no time on
            # PXE; with no -netdev QEMU warns that it has no peer.
            arguments += ["-device", f"e1000e,bus={root.id},romfile="]
        elif port.card == "virtio-blk":
            arguments += ["-drive", f"if=none,id=card{port.number},format=raw,"
                                    f"file={disks[port.number]}",
                          "-device", f"virtio-blk-pci,bus={root.id},drive=card{port.number}"]
    return arguments
