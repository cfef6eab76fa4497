// Arbitrary bytes as the configuration space of a root port and of the
// function behind it, through the capability walk, the Slot Capabilities
// read and the record pass. Every record that reaches the SMBIOS store must
// read back as one well-formed Type 9 structure: length 0x1C, one
// designation string that fits, a closing double NUL.
#include <SlotInventory.h>
#include <SlotList.h>

#include <cstdint>
#include <cstring>

#include "FuzzBoard.h"
#include "SimSmbios.h"
#include "SimTopology.h"
#include "SimType9Reader.h"

namespace {
constexpr size_t kFunctionSize = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) {
    return -1;
  }
  // Byte 0: gate, and whether the port is the 60:01.1 port (listed with any
  // slot number) or 20:03.2; then the port's space, then the function
  // behind it, each zero-filled where the input runs out.
  const bool GateOpen = (Data[0] & 1) != 0;
  const bool SpecialPort = (Data[0] & 2) != 0;
  const UINT8 Bus = SpecialPort ? 0x60 : 0x20;
  const UINT8 Device = SpecialPort ? 1 : 3;
  const UINT8 Function = SpecialPort ? 1 : 2;
  Data++;
  Size--;

  FuzzBoard Board(GateOpen);
  SimSmbios Smbios;
  Smbios.Install();

  UINT8 *Port = Board.Hw.AddPciFunction(Bus, Device, Function);
  size_t PortBytes = Size < kFunctionSize ? Size : kFunctionSize;
  std::memcpy(Port, Data, PortBytes);
  if (Size > kFunctionSize) {
    // The function behind the port answers on the port's secondary bus.
    UINT8 Secondary = Port[0x19];
    if (Secondary != Bus) {
      UINT8 *Behind = Board.Hw.AddPciFunction(Secondary, 0, 0);
      size_t BehindBytes = Size - kFunctionSize < kFunctionSize ? Size - kFunctionSize : kFunctionSize;
      std::memcpy(Behind, Data + kFunctionSize, BehindBytes);
    }
  }

  SimTopology Topology;
  SimTopologyPort TopologyPort;
  TopologyPort.Bus = Bus;
  TopologyPort.Device = Device;
  TopologyPort.Function = Function;
  Topology.Units.push_back({{SimTopologyGroup{{TopologyPort}}}});
  SimHobList Hobs;
  Hobs.AddGuidHob(kSimPcieTopologyGuid, Topology.Build().Data);
  Hobs.InstallGuarded();

  UpdateSmbiosType9Table(nullptr, nullptr);

  FUZZ_CHECK(Smbios.Records().size() <= 1);
  for (const auto &Add : Smbios.Adds()) {
    FUZZ_CHECK(Add.Fault.empty());
  }
  for (const auto &Stored : Smbios.Records()) {
    SimType9Record Record;
    FUZZ_CHECK(ReadType9(Stored.Bytes, &Record).empty());
    FUZZ_CHECK(Record.Length == 0x1C);
    FUZZ_CHECK(Record.Strings.size() == 1);
    FUZZ_CHECK(!Record.Designation.empty() && Record.Designation.size() <= 10);
    FUZZ_CHECK(Stored.Bytes.size() == 0x1C + Record.Designation.size() + 2);
  }
  FUZZ_CHECK(Board.Firmware.OutstandingAllocations() == 0);
  FUZZ_CHECK(!Board.Firmware.BadFreeSeen());
  FUZZ_CHECK(Board.Hw.Faults().empty());
  return 0;
}
