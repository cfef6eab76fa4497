"""Boards drawn from a seed: boards nobody designed, for soaking the drivers,
the layout rules and the topology writer.

    generate_board(seed)  the board file's text; the same seed gives the same
                          text byte for byte, in any process
    features(board)       the rules a checked Board reaches, by name (FEATURES)

Every board is built to pass the board file's checks and the layout's rules
(board.parse_board and layout.plan_machine), and is checked against them
before it is returned. By hand, from tools/:

    python3 -m boardtools.generate SEED             the board file
    python3 -m boardtools.generate --summary 1-40   per seed: ports and features
"""

import random
import sys

from . import i2cbus, layout, plan, slotrules, topology
from .board import I2C_MODEL, I2C_SMBUS, Board, ExpanderOperation, Port, parse_board

# Bus 0's device numbers that the q35 machine leaves to the board.
BUS0_DEVICES = tuple(device for device in range(0x20) if device not in layout.MACHINE_DEVICES)
ALL_DEVICES = tuple(range(0x20))
FUNCTIONS = 8
BUS_NUMBERS = 0x100

# The port the drivers list whatever its slot number.
ANY_NUMBER_BUS, ANY_NUMBER_DEVICE, ANY_NUMBER_FUNCTION = slotrules.ALWAYS_LISTED

PORT_TYPE_SLOT = slotrules.PORT_TYPE_SLOT
NAMED_SLOTS = slotrules.NAMING_EDGES
SLOT_MAX = slotrules.PHYSICAL_SLOT_MAX
# Slot numbers at the rules' edges: the names, "no slot number", and the
# 8-bit cut (256 and 512 are 0, 280 is 24, 306 is 50, 511 and 0x1FFF are 0xFF).
EDGE_SLOTS = NAMED_SLOTS + (1, 255, 256, 280, 300, 306, 511, 512, SLOT_MAX)

# (weight, value) tables.
WIDTHS = ((30, 16), (20, 8), (20, 4), (8, 1), (8, 2), (7, 12), (7, 32))
# The present ports: how many, by the board's size.
SIZES = ((12, "one"), (26, "small"), (37, "medium"), (15, "large"), (10, "limit"))
CMOS_CLEARS = ((40, None), (30, [1]), (15, [1, 0]), (15, [0]))
# Cards per present port, for the board.
CARD_RATES = ((20, 0.0), (35, 0.25), (30, 0.5), (15, 0.8))
OTHER_PORT_TYPES = (0, 2, 3, 4, 0xFF)
# Each card adds to the boot's time; a board at the limits keeps a few.
MAX_CARDS = 16

FEATURES = (
    *(f"slot-{number}" for number in NAMED_SLOTS),
    "slot-above-255", "slot-low-byte-ff", "slot-low-byte-0-above-0", "slot-max",
    *(f"width-{width}" for _, width in sorted(WIDTHS, key=lambda pair: pair[1])),
    "hotplug-on", "hotplug-off",
    "card-nvme", "card-virtio-blk", "card-nic", "empty-slot",
    "port-type-other", "not-in-topology", "not-present", "function-above-0",
    "expander-buses-0", "expander-buses-1", "expander-buses-several",
    "port-60-01-1", "port-60-01-1-slot-0",
    "ports-1", "ports-at-limit", "bus-room-full", "devices-full", "hob-full",
    "hotplug-across-root-buses",
    "out-of-order",
    "gate-open", "gate-closed",
    "cmos-clear-absent", "cmos-clear-1", "cmos-clear-1-0", "cmos-clear-0",
    "i2c-master-model", "i2c-master-smbus", "i2c-master-off",
    "expander-operations", "expander-read-value", "expander-no-device",
)


def _weighted(rng, table):
    total = sum(weight for weight, _ in table)
    pick = rng.randrange(total)
    for weight, value in table:
        if pick < weight:
            return value
        pick -= weight
    raise AssertionError("unreachable")


def generate_board(seed):
    """The text of the board file drawn from seed (an integer from 0)."""
    if type(seed) is not int or seed < 0:
        raise ValueError(f"a seed is an integer from 0, not {seed!r}")
    rng = random.Random(seed)
    ports = _ports(rng)
    top = {
        "debug_gate": rng.random() < 0.5,
        "cmos_clear": _weighted(rng, CMOS_CLEARS),
        "i2c_master": _i2c_master(rng.random()),
    }
    operations = _expander_operations(rng, top["i2c_master"]) if rng.random() < 0.4 else []
    text = _render(seed, top, ports, operations)
    # A board the tool would reject is a fault here, never a board to boot.
    layout.plan_machine(parse_board(text, f"seed-{seed}.toml"))
    return text


# The ports.

def _ports(rng):
    size = _weighted(rng, SIZES)
    expanders = _expander_count(rng, size)
    counts = _counts(rng, size, expanders)
    buses = _bus_numbers(rng, counts)
    used = set()   # (bus, device, function) taken; only for membership
    ports = []

    def add(port):
        used.add((port.bus, port.device, port.function))
        ports.append(port)

    for bus, count in zip(buses, counts):
        choices = BUS0_DEVICES if bus == 0 else ALL_DEVICES
        room = len(BUS0_DEVICES) - expanders if bus == 0 else len(ALL_DEVICES)
        for device, functions in _device_plan(rng, bus, count, choices, room):
            for function in functions:
                add(Port(0, bus=bus, device=device, function=function))

    present = ports[:]
    _draw_present(rng, present)
    for port in _absent_ports(rng, buses, counts, expanders, used, fill=size != "one"):
        add(port)

    ports = _ordered(rng, ports)
    if rng.random() < 0.1:
        ports += _hob_filler(rng, buses, counts, ports, used)
    for number, port in enumerate(ports, start=1):
        port.number = number
    return ports


def _expander_count(rng, size):
    if size == "one":
        return 1 if rng.random() < 0.3 else 0
    if size == "limit":
        return rng.randint(1, 6)
    return _weighted(rng, ((30, 0), (35, 1), (20, rng.randint(2, 3)), (10, rng.randint(4, 10)),
                           (5, rng.randint(11, len(BUS0_DEVICES) - 1))))


def _counts(rng, size, expanders):
    """Present ports on bus 0 and on each expander bus, in bus order."""
    bus0_room = (len(BUS0_DEVICES) - expanders) * FUNCTIONS
    if size == "limit":
        # Every bus number taken: each root bus and each port's secondary bus.
        total = BUS_NUMBERS - 1 - expanders
    else:
        total = {"one": 1, "small": rng.randint(2, 8), "medium": rng.randint(9, 30),
                 "large": rng.randint(31, 120)}[size]
    total = max(total, expanders)
    # Every expander bus has a present port (else it has no bridge); bus 0
    # takes a larger share, and now and then none.
    weights = [0.0 if expanders and rng.random() < 0.1 else 2 + 3 * rng.random()]
    weights += [rng.random() for _ in range(expanders)]
    spare = total - expanders
    counts = [int(spare * weight / sum(weights)) for weight in weights]
    counts = [count + (index > 0) for index, count in enumerate(counts)]
    for _ in range(total - sum(counts)):
        counts[rng.randrange(len(counts))] += 1
    if size == "limit" and expanders and rng.random() < 0.5 and counts[0] >= 0x5F:
        # Bus 0's secondary buses end right below 0x60: the first expander
        # bus is 0x60.
        counts[1] += counts[0] - 0x5F
        counts[0] = 0x5F
    if counts[0] > bus0_room:
        if not expanders:
            counts[0] = bus0_room
        else:
            counts[1] += counts[0] - bus0_room
            counts[0] = bus0_room
    return counts


def _bus_numbers(rng, counts):
    """A bus number for each root bus (bus 0 first) with room for its ports'
    secondary buses; bus 0x60 now and then, and now and then a root bus
    whose secondary buses end right below the next root bus or at bus FF."""
    last = len(counts) - 1
    need = [1 + count for count in counts]   # the root bus and its secondary buses

    pinned = None
    if last and rng.random() < 0.6:
        fits = [index for index in range(1, last + 1)
                if sum(need[:index]) <= ANY_NUMBER_BUS
                and ANY_NUMBER_BUS + sum(need[index:]) <= BUS_NUMBERS]
        pinned = rng.choice(fits) if fits else None
    full = rng.randrange(last + 1) if last and rng.random() < 0.3 else None

    buses = [0]
    for index in range(1, last + 1):
        low = buses[-1] + need[index - 1]
        if pinned is not None and index < pinned:
            high = ANY_NUMBER_BUS - sum(need[index:pinned])
        else:
            high = BUS_NUMBERS - sum(need[index:])
        if index == pinned:
            bus = ANY_NUMBER_BUS
        elif full == index - 1:
            bus = low
        elif full == last and index == last:
            bus = high
        else:
            round_numbers = [bus for bus in range(low, high + 1) if bus % 0x10 == 0]
            if round_numbers and rng.random() < 0.5:
                bus = rng.choice(round_numbers)
            else:
                bus = rng.randint(low, high)
        assert low <= bus <= high, (counts, index, low, high)
        buses.append(bus)
    return buses


def _device_plan(rng, bus, count, choices, room):
    """count functions on at most room devices of choices: (device,
    functions) pairs, function 0 in each."""
    if count == 0:
        return []
    plan = []
    if bus == ANY_NUMBER_BUS and ANY_NUMBER_DEVICE in choices and count >= 2 and rng.random() < 0.6:
        # The port the drivers list whatever its slot number, beside its
        # function 0.
        plan.append((ANY_NUMBER_DEVICE, [0, ANY_NUMBER_FUNCTION]))
        choices = [device for device in choices if device != ANY_NUMBER_DEVICE]
        count -= 2
        room -= 1
        if count == 0:
            return plan
    most = min(count, room, len(choices))
    least = -(-count // FUNCTIONS)
    pick = rng.random()
    if pick < 0.5:
        devices = most
    elif pick < 0.6:
        devices = least
    else:
        devices = rng.randint(max(least, (most + 1) // 2), most)
    sizes = [1] * devices
    for _ in range(count - devices):
        sizes[rng.choice([index for index, size in enumerate(sizes) if size < FUNCTIONS])] += 1
    for device, size in zip(sorted(rng.sample(list(choices), devices)), sizes):
        if size == 1 or rng.random() < 0.7:
            functions = list(range(size))
        else:
            functions = [0] + sorted(rng.sample(range(1, FUNCTIONS), size - 1))
        plan.append((device, functions))
    return sorted(plan)


def _slot(rng, counter):
    pick = rng.random()
    if pick < 0.35:
        return rng.choice(EDGE_SLOTS)
    if pick < 0.75:
        return next(counter)
    if pick < 0.9:
        return rng.randint(1, 254)
    return rng.randint(256, SLOT_MAX)


def _numbers_from(first):
    while True:
        yield first
        first += 1


def _draw_present(rng, ports):
    """Slot, width, hot-plug, card, PortType and topology listing of the
    present ports."""
    counter = _numbers_from(rng.choice((1, 1, 1, rng.randint(2, 60))))
    card_rate = _weighted(rng, CARD_RATES)
    other_type_rate = 0.15 if rng.random() < 0.3 else 0.0
    unlisted_rate = 0.15 if rng.random() < 0.3 else 0.0
    cards = 0
    for port in ports:
        if slotrules.is_always_listed(port):
            port.slot = rng.choice((0, 0, 256, _slot(rng, counter)))
        else:
            port.slot = _slot(rng, counter)
        port.width = _weighted(rng, WIDTHS)
        port.hotplug = rng.random() < 0.75
        if cards < MAX_CARDS and rng.random() < card_rate:
            port.card = rng.choice(("nvme", "virtio-blk", "nic"))
            cards += 1
        if rng.random() < other_type_rate:
            port.port_type = rng.choice(OTHER_PORT_TYPES + (rng.randint(0, 0xFF),))
        if rng.random() < unlisted_rate:
            port.in_topology = False


def _roots_and_secondaries(buses, counts):
    """Every bus number the machine uses: the root buses and the secondary
    buses their ports take."""
    taken = []
    for bus, count in zip(buses, counts):
        taken += range(bus, bus + count + 1)
    return taken


def _absent_ports(rng, buses, counts, expanders, used, fill):
    """Topology ports that the machine lacks, only where no function is: an
    unused function of a present device, an unused device on a root bus, a
    bus number nothing takes, 60:01.1; and now and then (with fill) enough
    of them on bus 0 to take every device number the bridges leave."""
    absent = []

    def add(bus, device, function):
        port = Port(0, bus=bus, device=device, function=function, present=False)
        if rng.random() < 0.1:
            port.port_type = rng.choice(OTHER_PORT_TYPES)
        used.add((bus, device, function))
        absent.append(port)

    def bus0_devices_taken():
        return [device for device in BUS0_DEVICES
                if any((0, device, function) in used for function in range(FUNCTIONS))]

    taken_buses = set(_roots_and_secondaries(buses, counts))
    free_buses = [bus for bus in range(BUS_NUMBERS) if bus not in taken_buses]
    if rng.random() < 0.3:
        for _ in range(rng.randint(1, 3)):
            kind = rng.choice(("function", "device", "bus", "any-number"))
            if kind == "function":
                spare = [(bus, device, function) for bus in buses for device in ALL_DEVICES
                         if (bus, device, 0) in used
                         for function in range(1, FUNCTIONS) if (bus, device, function) not in used]
                if spare:
                    add(*rng.choice(spare))
            elif kind == "device":
                bus = rng.choice(buses)
                if bus == 0:
                    if len(BUS0_DEVICES) - len(bus0_devices_taken()) <= expanders:
                        continue   # the bridges need the rest
                    devices = [d for d in BUS0_DEVICES if d not in bus0_devices_taken()]
                else:
                    devices = [d for d in ALL_DEVICES
                               if not any((bus, d, f) in used for f in range(FUNCTIONS))]
                if devices:
                    add(bus, rng.choice(devices), rng.choice((0, 0, rng.randrange(FUNCTIONS))))
            elif kind == "bus" and free_buses:
                address = (rng.choice(free_buses), rng.choice(ALL_DEVICES), rng.randrange(FUNCTIONS))
                if address not in used:
                    add(*address)
            elif ANY_NUMBER_BUS in buses and (ANY_NUMBER_BUS, ANY_NUMBER_DEVICE,
                                              ANY_NUMBER_FUNCTION) not in used:
                add(ANY_NUMBER_BUS, ANY_NUMBER_DEVICE, ANY_NUMBER_FUNCTION)
    if fill and rng.random() < 0.12:
        free = [d for d in BUS0_DEVICES if d not in bus0_devices_taken()]
        for device in sorted(rng.sample(free, len(free) - expanders)):
            add(0, device, 0)
    return absent


def _ordered(rng, ports):
    """The ports in topology order: mostly by address, now and then with
    the buses, the devices or everything in another order."""
    by_address = sorted(ports, key=lambda port: (port.bus, port.device, port.function))
    pick = rng.random()
    if pick < 0.55:
        return by_address
    if pick < 0.9:
        # Runs of one bus (or of one device) in a random order.
        key = ((lambda port: port.bus) if pick < 0.8
               else (lambda port: (port.bus, port.device)))
        runs = []
        for port in by_address:
            if runs and key(runs[-1][-1]) == key(port):
                runs[-1].append(port)
            else:
                runs.append([port])
        rng.shuffle(runs)
        return [port for run in runs for port in run]
    rng.shuffle(by_address)
    return by_address


def _hob_filler(rng, buses, counts, ports, used):
    """Absent topology ports on bus numbers nothing takes, until one more
    port would not fit in the topology HOB."""
    taken_buses = set(_roots_and_secondaries(buses, counts))
    free_buses = [bus for bus in range(BUS_NUMBERS) if bus not in taken_buses]
    listed = [port for port in ports if port.in_topology]
    length = topology.HOB_GUID_HEADER.size + len(topology.topology_bytes(listed))
    last = listed[-1] if listed else None
    filler = []
    for bus in rng.sample(free_buses, min(3, len(free_buses))):
        for device in ALL_DEVICES:
            for function in range(FUNCTIONS):
                if (bus, device, function) in used:
                    continue
                grow = topology.PORT_SIZE
                if last is None or last.bus != bus:
                    grow += topology.UNIT_SIZE + topology.GROUP_SIZE
                elif last.device != device:
                    grow += topology.GROUP_SIZE
                if length + grow > topology.HOB_MAX_LENGTH:
                    return filler
                last = Port(0, bus=bus, device=device, function=function, present=False)
                filler.append(last)
                length += grow
    return filler


def _i2c_master(draw):
    """The master from one draw: the fixture's model, the SMBus or none."""
    return I2C_MODEL if draw < 0.45 else I2C_SMBUS if draw < 0.8 else None


def _expander_operations(rng, master):
    """The operations, as (op, address, register, value): on the SMBus
    mostly at the EEPROMs, a register written before read back as often
    as not; elsewhere mostly at the expander. Some reads state the byte
    they must return (the bus model's)."""
    operations = []
    for _ in range(rng.randint(1, 6 if master == I2C_SMBUS else 4)):
        if master == I2C_SMBUS:
            written = [(address, register) for op, address, register, _ in operations if op == "write"]
            if written and rng.random() < 0.5:
                address, register = rng.choice(written)
            else:
                address = _weighted(rng, ((8, rng.choice(i2cbus.EEPROM_ADDRESSES)), (1, 0x30),
                                          (1, 0x41)))
                register = rng.randrange(0x100)
        else:
            address = _weighted(rng, ((8, 0x41), (1, 0x42), (1, 0x20)))
            register = rng.randrange(4) if rng.random() < 0.85 else rng.randint(4, 0xFF)
        if rng.random() < 0.5:
            operations.append(("write", address, register, rng.randrange(0x100)))
        else:
            operations.append(("read", address, register, None))
    board = Board(name="draw", i2c_master=master,
                  expander=[ExpanderOperation(*operation) for operation in operations])
    stated = []
    for operation, outcome in zip(operations, i2cbus.outcomes(board)):
        if operation[0] == "read" and outcome.status == i2cbus.SUCCESS and rng.random() < 0.3:
            operation = operation[:3] + (outcome.value,)
        stated.append(operation)
    return stated


# The text.

def _render(seed, top, ports, operations):
    lines = [f"# Generated from seed {seed}: tools/boot-board --generate {seed}",
             f"debug_gate = {_toml_bool(top['debug_gate'])}"]
    if top["cmos_clear"] is not None:
        lines.append(f"cmos_clear = [{', '.join(str(byte) for byte in top['cmos_clear'])}]")
    if top["i2c_master"] is None:
        lines.append("i2c_master = false")
    elif top["i2c_master"] == I2C_SMBUS:
        lines.append(f"i2c_master = \"{I2C_SMBUS}\"")
    for port in ports:
        lines += ["", f"[[port]]                   # {port.address}"]
        if port.bus:
            lines.append(f"bus = 0x{port.bus:02X}")
        lines.append(f"device = 0x{port.device:02X}")
        if port.function:
            lines.append(f"function = {port.function}")
        if port.present:
            lines += [f"slot = {port.slot}", f"width = {port.width}"]
            if not port.hotplug:
                lines.append("hotplug = false")
            if port.card:
                lines.append(f"card = \"{port.card}\"")
        if port.port_type != PORT_TYPE_SLOT:
            lines.append(f"port_type = {port.port_type}")
        if not port.in_topology:
            lines.append("in_topology = false")
        if not port.present:
            lines.append("present = false")
    for op, address, register, value in operations:
        lines += ["", "[[expander]]", f"op = \"{op}\"", f"address = 0x{address:02X}",
                  f"register = {register}"]
        if value is not None:
            lines.append(f"value = 0x{value:02X}")
    return "\n".join(lines) + "\n"


def _toml_bool(value):
    return "true" if value else "false"


# What a board reaches.

def features(board):
    """The names (from FEATURES) of the rules that board reaches."""
    found = set()
    present = [port for port in board.ports if port.present]
    listed = [port for port in board.ports if port.in_topology] if board.topology else []
    # Ports whose slot number the drivers read and judge.
    slot_ports = [port for port in listed if port.present and port.port_type == PORT_TYPE_SLOT]
    recorded = [record.port for record in plan.plan_slots(board).records]

    for port in slot_ports:
        if port.slot in NAMED_SLOTS:
            found.add(f"slot-{port.slot}")
        number = slotrules.slot_number(port.slot)
        if port.slot > slotrules.SLOT_NUMBER_MASK:
            found.add("slot-above-255")
        if number == slotrules.NONE:
            found.add("slot-low-byte-ff")
        if port.slot > 0 and number == 0:
            found.add("slot-low-byte-0-above-0")
        if port.slot == SLOT_MAX:
            found.add("slot-max")
        if slotrules.is_always_listed(port):
            found.add("port-60-01-1")
            if number == 0:
                found.add("port-60-01-1-slot-0")
    for port in recorded:
        found.add(f"width-{port.width}")
        found.add("hotplug-on" if port.hotplug else "hotplug-off")
        found.add(f"card-{port.card}" if port.card else "empty-slot")
    if any(port.port_type != PORT_TYPE_SLOT for port in listed if port.present):
        found.add("port-type-other")
    if board.topology and any(not port.in_topology for port in present):
        found.add("not-in-topology")
    if any(not port.present for port in listed):
        found.add("not-present")
    if any(port.function > 0 for port in present):
        found.add("function-above-0")
    addresses = [(port.bus, port.device, port.function) for port in listed]
    if addresses != sorted(addresses):
        found.add("out-of-order")

    expander_buses = sorted({port.bus for port in present if port.bus != 0})
    found.add("expander-buses-" + ("0", "1")[len(expander_buses)] if len(expander_buses) < 2
              else "expander-buses-several")
    if len(board.ports) == 1:
        found.add("ports-1")
    roots = [0] + expander_buses
    if len(present) + len(roots) == BUS_NUMBERS:
        found.add("ports-at-limit")
    for index, bus in enumerate(roots):
        limit = roots[index + 1] if index + 1 < len(roots) else BUS_NUMBERS
        if bus + sum(1 for port in present if port.bus == bus) == limit - 1:
            found.add("bus-room-full")
    bus0 = {port.device for port in board.ports if port.bus == 0}
    if len([device for device in BUS0_DEVICES if device not in bus0]) == len(expander_buses):
        found.add("devices-full")
    if board.topology and listed:
        room = (topology.HOB_MAX_LENGTH - topology.HOB_GUID_HEADER.size
                - len(topology.topology_bytes(listed)))
        if room < topology.PORT_SIZE + topology.GROUP_SIZE:
            found.add("hob-full")

    # More than nine hot-plug ports on more than one root bus: OVMF's PCI
    # enumeration hung on such machines until the root ports reserved no I/O.
    hotplug_buses = {port.bus for port in present if port.hotplug}
    if len(hotplug_buses) > 1 and sum(port.hotplug for port in present) > 9:
        found.add("hotplug-across-root-buses")

    found.add("gate-open" if board.debug_gate else "gate-closed")
    clear = {None: "absent", (1,): "1", (1, 0): "1-0", (0,): "0"}.get(
        tuple(board.cmos_clear) if board.cmos_clear else None)
    if clear:
        found.add(f"cmos-clear-{clear}")
    found.add(f"i2c-master-{board.i2c_master or 'off'}")
    if board.expander:
        found.add("expander-operations")
    if any(operation.op == "read" and operation.value is not None for operation in board.expander):
        found.add("expander-read-value")
    if any(outcome.status == i2cbus.NO_RESPONSE for outcome in i2cbus.outcomes(board)):
        found.add("expander-no-device")
    return found


def _seed_range(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--summary":
        for seed in _seed_range(arguments[1]):
            board = parse_board(generate_board(seed), f"seed-{seed}.toml")
            present = sum(1 for port in board.ports if port.present)
            print(f"{seed}: {len(board.ports)} ports, {present} present: "
                  f"{' '.join(name for name in FEATURES if name in features(board))}")
        return 0
    if len(arguments) == 1 and arguments[0].isdigit():
        sys.stdout.write(generate_board(int(arguments[0])))
        return 0
    print("usage: python3 -m boardtools.generate SEED | --summary FIRST-LAST", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
