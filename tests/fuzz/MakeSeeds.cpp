// Writes the fuzz targets' seed corpora, built with the same helpers the
// host tests lay out boards with: well-formed topologies of several shapes
// and a few broken ones; root ports with and without a device behind them.
//
//   fuzz_seeds OUTDIR   ->  OUTDIR/fuzz_topology/*, OUTDIR/fuzz_config_space/*
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SimPciPort.h"
#include "SimTopology.h"

namespace {

void Write(const std::filesystem::path &Folder, const std::string &Name,
           const std::vector<UINT8> &Bytes) {
  std::filesystem::create_directories(Folder);
  std::ofstream(Folder / Name, std::ios::binary)
      .write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
}

// Gate byte first, then the topology HOB's data.
void WriteTopology(const std::filesystem::path &Folder, const std::string &Name,
                   const std::vector<UINT8> &Data) {
  std::vector<UINT8> Bytes = {1};
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  Write(Folder, Name, Bytes);
}

SimTopologyPort Port(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 PortType = 1) {
  SimTopologyPort Result;
  Result.Bus = Bus;
  Result.Device = Device;
  Result.Function = Function;
  Result.PortType = PortType;
  return Result;
}

void TopologySeeds(const std::filesystem::path &Folder) {
  SimTopology Simple;
  Simple.Units.push_back({{SimTopologyGroup{{Port(0, 2, 0), Port(0x60, 1, 1), Port(0x20, 3, 2, 2)}}}});
  WriteTopology(Folder, "one-group", Simple.Build().Data);

  SimTopology Shaped;
  Shaped.RootHops = 1;
  SimTopologyUnit First;
  First.ChildHops = 1;
  First.Groups.push_back(SimTopologyGroup{{Port(0, 2, 0), Port(0, 3, 0)}});
  First.Groups.push_back(SimTopologyGroup{{Port(0x40, 1, 0)}});
  SimTopologyGroup Shared;
  Shared.SharesPortsOf = 0;
  First.Groups.push_back(Shared);
  Shaped.Units.push_back(First);
  Shaped.Units.push_back({{SimTopologyGroup{{Port(0x80, 1, 0)}}}});
  SimTopologyLayout Layout = Shaped.Build();
  WriteTopology(Folder, "two-units-shared-array", Layout.Data);

  // The same, with the last port's LAST flag gone: the array runs off the end.
  std::vector<UINT8> Broken = Layout.Data;
  PutTopologyFlags(&Broken, Layout.Ports.back(), TOPOLOGY_FLAG_PORT_BIT23);
  WriteTopology(Folder, "array-without-last", Broken);

  // A unit chain whose Peer is 0 without LAST_UNIT.
  std::vector<UINT8> Looping = Simple.Build().Data;
  PutTopologyFlags(&Looping, 0, TOPOLOGY_FLAG_UNIT);
  PutTopologyPeer(&Looping, 0, 0);
  WriteTopology(Folder, "peer-zero", Looping);
}

// Gate and port choice first, then the port's 4 KiB, then the function behind.
void WriteConfig(const std::filesystem::path &Folder, const std::string &Name, UINT8 Choice,
                 const SimRootPort &RootPort) {
  SimHardware Hw;
  UINT8 *Config = AddRootPort(Hw, RootPort);
  std::vector<UINT8> Bytes = {Choice};
  Bytes.insert(Bytes.end(), Config, Config + 4096);
  if (UINT8 *Behind = Hw.PciFunction(RootPort.SecondaryBus, 0, 0)) {
    Bytes.insert(Bytes.end(), Behind, Behind + 4096);
  }
  Write(Folder, Name, Bytes);
}

void ConfigSeeds(const std::filesystem::path &Folder) {
  SimRootPort Slot;
  Slot.Bus = 0x20;
  Slot.Device = 3;
  Slot.Function = 2;
  Slot.PhysicalSlotNumber = 5;
  Slot.HotPlugCapable = true;
  Slot.SecondaryBus = 0x21;
  Slot.DeviceBehind = true;
  Slot.LinkWidth = 8;
  WriteConfig(Folder, "in-use-x16", 1, Slot);

  Slot.DeviceBehind = false;
  Slot.PhysicalSlotNumber = 254;
  Slot.Capabilities = {{0x40, PCI_CAP_ID_POWER_MANAGEMENT}, {0x50, PCI_CAP_ID_MSI_X},
                       {0x70, PCI_CAP_ID_PCI_EXPRESS}};
  WriteConfig(Folder, "empty-drive-bay", 0, Slot);

  SimRootPort Special;
  Special.Bus = 0x60;
  Special.Device = 1;
  Special.Function = 1;
  Special.Capabilities = {{0x40, PCI_CAP_ID_POWER_MANAGEMENT}};
  Special.SecondaryBus = 0x62;
  WriteConfig(Folder, "no-express-capability", 3, Special);
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", Argv[0]);
    return 2;
  }
  std::filesystem::path Out = Argv[1];
  TopologySeeds(Out / "fuzz_topology");
  ConfigSeeds(Out / "fuzz_config_space");
  std::filesystem::create_directories(Out / "work" / "fuzz_topology");
  std::filesystem::create_directories(Out / "work" / "fuzz_config_space");
  return 0;
}
