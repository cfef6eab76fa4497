// Configuration space of PCI Express ports for host tests: a type 1 header
// with its capability list, the PCI Express Capability's Link Capabilities,
// Link Status and Slot Capabilities, the secondary bus, and optionally a
// device behind the port. Registers are laid out as the PCI Express Base
// Specification gives them, with the neighbouring bits of each register set
// to plausible values so that a wrong mask shows.
//
//   SimHardware Hw;
//   SimRootPort Port;                       // 20:03.2, PCI Express Capability at 0x40
//   Port.Bus = 0x20; Port.Device = 3; Port.Function = 2;
//   Port.PhysicalSlotNumber = 5; Port.MaxLinkWidth = 16; Port.LinkWidth = 8;
//   Port.HotPlugCapable = true; Port.SecondaryBus = 0x21; Port.DeviceBehind = true;
//   UINT8 *Config = AddRootPort(Hw, Port);
//
//   // or piece by piece:
//   UINT8 *Config = Hw.AddPciFunction(0x20, 3, 2);
//   PutCapabilityList(Config, {{0x40, 0x01}, {0x50, 0x10}});  // power management, then PCIe
//   PutSlotCapabilities(Config, 0x50, 5, true);
#pragma once

#include <Base.h>

#include <utility>
#include <vector>

#include "SimHardware.h"

constexpr UINT8 PCI_CAP_ID_POWER_MANAGEMENT = 0x01;
constexpr UINT8 PCI_CAP_ID_MSI = 0x05;
constexpr UINT8 PCI_CAP_ID_SUBSYSTEM_VENDOR = 0x0D;
constexpr UINT8 PCI_CAP_ID_PCI_EXPRESS = 0x10;
constexpr UINT8 PCI_CAP_ID_MSI_X = 0x11;

// (offset, ID) entries, chained in this order; the last one's next pointer is 0.
using SimCapabilityList = std::vector<std::pair<UINT8, UINT8>>;

struct SimRootPort {
  UINT8 Bus = 0;
  UINT8 Device = 0;
  UINT8 Function = 0;
  UINT32 VendorDevice = 0x347A8086;          // dword 0 of the port
  SimCapabilityList Capabilities = {{0x40, PCI_CAP_ID_PCI_EXPRESS}};
  UINT8 MaxLinkWidth = 16;                   // Link Capabilities bits 9..4
  UINT8 LinkWidth = 16;                      // Link Status bits 9..4
  UINT16 PhysicalSlotNumber = 0;             // Slot Capabilities bits 31..19 (13 bits)
  bool HotPlugCapable = false;               // Slot Capabilities bit 6
  UINT8 SecondaryBus = 0xFF;
  bool DeviceBehind = false;                 // a function at SecondaryBus:00.0
};

// Adds the port (and the device behind it) to Hw; returns its 4 KiB.
UINT8 *AddRootPort(SimHardware &Hw, const SimRootPort &Port);

// Offset of the first entry with ID Id in a list, 0 if none.
UINT8 CapabilityOffset(const SimCapabilityList &List, UINT8 Id);

void PutBridgeHeader(UINT8 *Config, UINT32 VendorDevice, UINT8 SecondaryBus);
void PutCapabilityList(UINT8 *Config, const SimCapabilityList &Entries);
void PutLinkCapabilities(UINT8 *Config, UINT8 Capability, UINT8 MaxLinkWidth);
void PutLinkStatus(UINT8 *Config, UINT8 Capability, UINT8 LinkWidth);
void PutSlotCapabilities(UINT8 *Config, UINT8 Capability, UINT16 PhysicalSlotNumber,
                         bool HotPlugCapable);
// A present endpoint at Bus:00.0, as a card behind a port answers.
UINT8 *AddDeviceBehind(SimHardware &Hw, UINT8 Bus);
