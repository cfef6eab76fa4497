// The cost of one slot update on generated boards: configuration reads,
// port accesses and pool allocations, per port and in total, beside a model
// of the algorithm as ordered (every read and every gate check the update
// orders for that board, counted from the board alone), the stack the run
// takes, and, under valgrind, instructions per port.
//
//   slot_update_bench                  the table, for 16, 256, 1023 and 1100 ports
//   slot_update_bench --counts         the counts against the model only, no stack
//                                      or instruction figures (run by CTest)
//   slot_update_bench --run N OPEN     one board (used under callgrind)
//
// Boards: every port qualifies (PortType 1, a slot number, its own bus,
// device and function); ports alternate between a PCI Express Capability at
// the head of the list and one behind a power-management entry; every other
// port has a card behind it. Past 430 distinct ports a HOB cannot hold one
// descriptor each (HobLength is 16 bits), so larger boards let several
// groups share one port array, as a producer may. 1100 ports overflow the
// slot list.
#include <SlotInventory.h>
#include <SlotList.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"
#include "SimPciEnumeration.h"
#include "SimPciPort.h"
#include "SimSmbios.h"
#include "SimTopology.h"

namespace {

constexpr UINT8 kCardBus = 0xF0;     // a card answers at F0:00.0
constexpr UINT8 kEmptyBus = 0xF1;    // nothing answers here

struct Board {
  unsigned Ports;     // ports walked
  unsigned Distinct;  // distinct port descriptors in the HOB
};

struct Cost {
  size_t ConfigReads = 0;
  size_t PortAccesses = 0;
  size_t Allocations = 0;
  size_t PeakAllocations = 0;
  size_t Records = 0;
};

Board MakeBoard(unsigned Ports) {
  unsigned Groups = (Ports + 429) / 430;
  while (Ports % Groups != 0) {
    Groups++;
  }
  return {Ports, Ports / Groups};
}

// Capability entries visited before the PCI Express Capability is found.
unsigned CapabilityPosition(unsigned Index) { return Index % 2 == 0 ? 1 : 2; }

// What the update as ordered does on this board, counted from the board.
Cost ModelAsOrdered(const Board &B) {
  Cost Model;
  unsigned Listed = B.Ports < SLOT_LIST_MAX_SLOTS ? B.Ports : SLOT_LIST_MAX_SLOTS;
  bool Overflow = B.Ports > SLOT_LIST_MAX_SLOTS;
  for (unsigned Walked = 0; Walked < B.Ports; Walked++) {
    unsigned K = CapabilityPosition(Walked % B.Distinct);
    // Slot-list pass: capability pointer, K entries (ID and next), Slot Capabilities.
    Model.ConfigReads += 1 + 2 * K + 1;
    if (Walked < Listed) {
      // Record pass: the walk again, then Link Capabilities, Link Status,
      // Secondary Bus Number, the card's dword, the port's dword, Slot Capabilities.
      Model.ConfigReads += 1 + 2 * K + 6;
    }
  }
  // Gate checks, two port accesses each: the entry's, the run's start and end,
  // the pass's start, "found" per port walked, one line per entry listed,
  // the pass's end and its terminator line, "found" per record, and the
  // list-full message.
  size_t GateChecks = 1 + 2 + 1 + B.Ports + Listed + 2 + Listed + (Overflow ? 1 : 0);
  Model.PortAccesses = 2 * GateChecks;
  Model.Allocations = Listed;
  Model.PeakAllocations = Listed > 0 ? 1 : 0;
  Model.Records = Listed;
  return Model;
}

void AddPorts(SimHardware &Hw, SimTopology *Topology, const Board &B) {
  SimTopologyGroup Distinct;
  for (unsigned Index = 0; Index < B.Distinct; Index++) {
    SimRootPort Port;
    Port.Bus = (UINT8)(1 + Index / 256);
    Port.Device = (UINT8)((Index % 256) / 8);
    Port.Function = (UINT8)(Index % 8);
    Port.PhysicalSlotNumber = (UINT16)(1 + Index % 200);
    Port.HotPlugCapable = Index % 3 == 0;
    Port.SecondaryBus = Index % 2 == 0 ? kCardBus : kEmptyBus;
    Port.Capabilities = CapabilityPosition(Index) == 1
                            ? SimCapabilityList{{0x40, PCI_CAP_ID_PCI_EXPRESS}}
                            : SimCapabilityList{{0x40, PCI_CAP_ID_POWER_MANAGEMENT},
                                                {0x50, PCI_CAP_ID_PCI_EXPRESS}};
    AddRootPort(Hw, Port);
    SimTopologyPort Entry;
    Entry.Bus = Port.Bus;
    Entry.Device = Port.Device;
    Entry.Function = Port.Function;
    Distinct.Ports.push_back(Entry);
  }
  AddDeviceBehind(Hw, kCardBus);
  SimTopologyUnit Unit;
  Unit.Groups.push_back(Distinct);
  for (unsigned Group = 1; Group < B.Ports / B.Distinct; Group++) {
    SimTopologyGroup Shared;
    Shared.SharesPortsOf = 0;
    Unit.Groups.push_back(Shared);
  }
  Topology->Units.push_back(Unit);
}

struct RunArgs {
  Board B;
  bool GateOpen;
  Cost Measured;
};

void *RunBoard(void *Opaque) {
  RunArgs *Args = static_cast<RunArgs *>(Opaque);
  SimFirmware Firmware;
  SimHardware Hw;
  ResetModuleState();
  UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  Hw.Cmos[0x55] = Args->GateOpen ? 0x3D : 0x00;
  SimDebugService Debug;
  Debug.Install();
  SimSmbios Smbios;
  Smbios.Install();
  InstallPciEnumerationComplete();

  SimTopology Topology;
  AddPorts(Hw, &Topology, Args->B);
  SimHobList Hobs;
  Hobs.AddGuidHob(kSimPcieTopologyGuid, Topology.Build().Data);
  Hobs.Install();

  Hw.ClearPortLog();
  Hw.ClearConfigLog();
  size_t AllocationsBefore = Firmware.TotalAllocations();
  SlotInventoryEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable());

  Args->Measured.ConfigReads = Hw.ConfigLog().size();
  Args->Measured.PortAccesses = Hw.PortLog().size();
  Args->Measured.Allocations = Firmware.TotalAllocations() - AllocationsBefore;
  Args->Measured.PeakAllocations = Firmware.PeakAllocations();
  Args->Measured.Records = Smbios.Records().size();
  if (Firmware.OutstandingAllocations() != 0 || !Hw.Faults().empty()) {
    std::fprintf(stderr, "board of %u ports: pool left allocated or a bad access\n", Args->B.Ports);
    std::exit(1);
  }
  ResetModuleState();
  return nullptr;
}

constexpr size_t kStackSize = 1 << 20;
constexpr UINT8 kPaint = 0xCD;

// Runs one board on a painted stack; returns the bytes of it the run touched.
size_t RunOnPaintedStack(RunArgs *Args) {
  std::vector<UINT8> Stack(kStackSize, kPaint);
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstack(&Attributes, Stack.data(), Stack.size());
  pthread_t Thread;
  if (pthread_create(&Thread, &Attributes, RunBoard, Args) != 0) {
    std::perror("pthread_create");
    std::exit(1);
  }
  pthread_join(Thread, nullptr);
  pthread_attr_destroy(&Attributes);
  size_t Untouched = 0;
  while (Untouched < Stack.size() && Stack[Untouched] == kPaint) {
    Untouched++;
  }
  return Stack.size() - Untouched;
}

// Instructions of one run under callgrind, or 0 when valgrind is not there.
uint64_t Instructions(const char *Self, unsigned Ports, bool GateOpen) {
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
    return 0;
  }
  std::string Out = "/tmp/slot-bench-callgrind." + std::to_string(getpid());
  std::string Command = "valgrind --tool=callgrind --callgrind-out-file=" + Out +
                        " '--toggle-collect=*SlotInventoryEntryPoint*' " + Self + " --run " +
                        std::to_string(Ports) + (GateOpen ? " 1" : " 0") + " >/dev/null 2>&1";
  uint64_t Total = 0;
  if (std::system(Command.c_str()) == 0) {
    if (FILE *File = std::fopen(Out.c_str(), "r")) {
      char Line[256];
      while (std::fgets(Line, sizeof(Line), File)) {
        if (std::sscanf(Line, "summary: %" SCNu64, &Total) == 1) {
          break;
        }
      }
      std::fclose(File);
    }
  }
  std::remove(Out.c_str());
  return Total;
}

void PrintRow(const char *What, double Measured, double Model, unsigned Ports) {
  std::printf("| %-22s | %10.0f | %10.0f | %8.2f | %10.2f | %5.2f |\n", What, Measured, Model,
              Measured / Ports, Model / Ports, Model == 0 ? 1.0 : Measured / Model);
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc == 4 && std::strcmp(Argv[1], "--run") == 0) {
    RunArgs Args{MakeBoard((unsigned)std::atoi(Argv[2])), std::atoi(Argv[3]) != 0, {}};
    RunBoard(&Args);
    return 0;
  }
  bool CountsOnly = Argc == 2 && std::strcmp(Argv[1], "--counts") == 0;

  bool AllAsModelled = true;
  for (unsigned Ports : {16u, 256u, 1023u, 1100u}) {
    for (bool GateOpen : {false, true}) {
      RunArgs Args{MakeBoard(Ports), GateOpen, {}};
      size_t StackBytes = 0;
      if (CountsOnly) {
        RunBoard(&Args);
      } else {
        StackBytes = RunOnPaintedStack(&Args);
      }
      Cost Model = ModelAsOrdered(Args.B);
      std::printf("\n%u ports (%u distinct in the HOB), CMOS gate %s, %zu records\n\n", Ports,
                  Args.B.Distinct, GateOpen ? "open" : "closed", Args.Measured.Records);
      std::printf("| %-22s | %10s | %10s | %8s | %10s | %5s |\n", "", "measured", "as ordered",
                  "per port", "model/port", "ratio");
      std::printf("|%s|------------|------------|----------|------------|-------|\n",
                  std::string(24, '-').c_str());
      PrintRow("configuration reads", Args.Measured.ConfigReads, Model.ConfigReads, Ports);
      PrintRow("port accesses", Args.Measured.PortAccesses, Model.PortAccesses, Ports);
      PrintRow("pool allocations", Args.Measured.Allocations, Model.Allocations, Ports);
      PrintRow("peak pool allocations", Args.Measured.PeakAllocations, Model.PeakAllocations, Ports);
      if (!CountsOnly) {
        std::printf("\nstack used by the run (host build): %zu bytes\n", StackBytes);
        uint64_t Count = Instructions(Argv[0], Ports, GateOpen);
        if (Count != 0) {
          std::printf("instructions (callgrind, simulation included): %" PRIu64 " in all, %" PRIu64
                      " per port\n", Count, Count / Ports);
        }
      }
      AllAsModelled = AllAsModelled && Args.Measured.ConfigReads == Model.ConfigReads &&
                      Args.Measured.PortAccesses == Model.PortAccesses &&
                      Args.Measured.Allocations == Model.Allocations &&
                      Args.Measured.PeakAllocations == Model.PeakAllocations &&
                      Args.Measured.Records == Model.Records;
    }
  }
  std::printf("\n%s\n", AllAsModelled ? "every ratio is 1.00" : "SOME RATIO IS ABOVE 1.00");
  return AllAsModelled ? 0 : 1;
}
