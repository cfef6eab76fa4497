"""The PCIe topology GUID extension HOB, as the platform's silicon
initialization would leave it for the board's ports.

A writer of the format that slot-inventory/topology-hob.md describes,
independent of the driver's reader; the names are the document's. One unit
per run of consecutive ports on one bus, one group per run of consecutive
ports of one device, so the board file's order is the topology order.
"""

import struct

from ..base.guid import guid_bytes

PCIE_TOPOLOGY_HOB_GUID = "03EB1D90-CE14-40D8-A6BA-103A8D7BD32D"

TOPOLOGY_FLAG_LAST = 0x80000000
TOPOLOGY_FLAG_LAST_UNIT = 0x20000000
TOPOLOGY_FLAG_UNIT = 0x02000000
TOPOLOGY_FLAG_GROUP = 0x01000000
TOPOLOGY_FLAG_PORT_BIT23 = 0x00800000
TOPOLOGY_FLAG_PORT_BIT21 = 0x00200000

# Flags, offset 4 (never read; written 0), Peer, Child.
TOPOLOGY_HEADER = struct.Struct("<IHHH")
ROOT_SIZE = 16
UNIT_SIZE = 16
GROUP_SIZE = 22
PORT_SIZE = 150
PORT_TYPE_OFFSET = 18
PORT_PCI_ADDRESS_OFFSET = 30

EFI_HOB_TYPE_GUID_EXTENSION = 0x0004
HOB_GUID_HEADER = struct.Struct("<HHI16s")   # EFI_HOB_GUID_TYPE (PI)
HOB_ALIGNMENT = 8
HOB_MAX_LENGTH = 0xFFF8                      # 16-bit HobLength, kept 8-byte aligned


class TopologyError(Exception):
    """A topology that the format's 16-bit fields cannot hold."""


def pci_address(bus, device, function):
    return (bus << 20) | (device << 15) | (function << 12)


def _descriptor(size, flags, peer=0, child=0):
    data = bytearray(size)
    TOPOLOGY_HEADER.pack_into(data, 0, flags, 0, peer, child)
    return data


def _runs(items, key):
    runs = []
    for item in items:
        if runs and key(runs[-1][-1]) == key(item):
            runs[-1].append(item)
        else:
            runs.append([item])
    return runs


def port_flags(port):
    # The reader takes either bit for a port; ports on bus 0 carry bit 23
    # and ports behind an expander bridge bit 21, so both get exercised.
    return TOPOLOGY_FLAG_PORT_BIT23 if port.bus == 0 else TOPOLOGY_FLAG_PORT_BIT21


def topology_bytes(ports):
    """The HOB's data, the root first, for ports (objects with bus, device,
    function and port_type) in topology order."""
    units = _runs(ports, lambda port: port.bus)
    data = _descriptor(ROOT_SIZE, 0, child=ROOT_SIZE if units else 0)
    for unit_index, unit in enumerate(units):
        groups = _runs(unit, lambda port: port.device)
        ports_start = UNIT_SIZE + GROUP_SIZE * len(groups)
        unit_size = ports_start + PORT_SIZE * len(unit)
        # A unit holds at most 256 distinct addresses (about 39 KB), so its
        # Peer and Child distances always fit 16 bits; the HOB's length is
        # the limit that can be reached.
        last_unit = unit_index == len(units) - 1
        flags = TOPOLOGY_FLAG_UNIT | (TOPOLOGY_FLAG_LAST_UNIT if last_unit else 0)
        data += _descriptor(UNIT_SIZE, flags, peer=0 if last_unit else unit_size, child=UNIT_SIZE)
        port_offset = ports_start
        for group_index, group in enumerate(groups):
            group_offset = UNIT_SIZE + GROUP_SIZE * group_index
            flags = TOPOLOGY_FLAG_GROUP | (TOPOLOGY_FLAG_LAST if group_index == len(groups) - 1 else 0)
            data += _descriptor(GROUP_SIZE, flags, child=port_offset - group_offset)
            port_offset += PORT_SIZE * len(group)
        for group in groups:
            for port_index, port in enumerate(group):
                flags = port_flags(port) | (TOPOLOGY_FLAG_LAST if port_index == len(group) - 1 else 0)
                descriptor = _descriptor(PORT_SIZE, flags)
                descriptor[PORT_TYPE_OFFSET] = port.port_type
                struct.pack_into("<I", descriptor, PORT_PCI_ADDRESS_OFFSET,
                                 pci_address(port.bus, port.device, port.function))
                data += descriptor
    return bytes(data)


def topology_hob(ports):
    """The whole GUID extension HOB: header, data, zero padding to 8 bytes."""
    data = topology_bytes(ports)
    length = HOB_GUID_HEADER.size + len(data)
    length += -length % HOB_ALIGNMENT
    if length > HOB_MAX_LENGTH:
        raise TopologyError(f"the topology does not fit in one HOB ({len(ports)} ports take "
                            f"{length} bytes, at most {HOB_MAX_LENGTH})")
    header = HOB_GUID_HEADER.pack(EFI_HOB_TYPE_GUID_EXTENSION, length, 0,
                                  guid_bytes(PCIE_TOPOLOGY_HOB_GUID))
    return (header + data).ljust(length, b"\0")
