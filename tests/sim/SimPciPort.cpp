#include "SimPciPort.h"

UINT8 CapabilityOffset(const SimCapabilityList &List, UINT8 Id) {
  for (const auto &Entry : List) {
    if (Entry.second == Id) {
      return Entry.first;
    }
  }
  return 0;
}

void PutBridgeHeader(UINT8 *Config, UINT32 VendorDevice, UINT8 SecondaryBus) {
  Put32(Config + 0x00, VendorDevice);
  Put16(Config + 0x06, 0x0010);          // Status: Capabilities List
  Put32(Config + 0x08, 0x06040000);      // class: PCI-to-PCI bridge
  Config[0x0E] = 0x01;                   // header type 1
  Config[0x18] = 0x00;                   // primary bus
  Config[0x19] = SecondaryBus;
  Config[0x1A] = SecondaryBus;           // subordinate bus
}

void PutCapabilityList(UINT8 *Config, const SimCapabilityList &Entries) {
  Config[0x34] = Entries.empty() ? 0 : Entries[0].first;
  for (size_t Index = 0; Index < Entries.size(); Index++) {
    UINT8 Offset = Entries[Index].first;
    Config[Offset] = Entries[Index].second;
    Config[Offset + 1] = Index + 1 < Entries.size() ? Entries[Index + 1].first : 0;
  }
}

void PutLinkCapabilities(UINT8 *Config, UINT8 Capability, UINT8 MaxLinkWidth) {
  // Bits 3..0 Max Link Speed (8 GT/s), 9..4 width, 11..10 ASPM support.
  Put32(Config + Capability + 0x0C, 0x00000C03u | ((UINT32)(MaxLinkWidth & 0x3F) << 4) |
                                        ((UINT32)1 << 24));  // port number 1
}

void PutLinkStatus(UINT8 *Config, UINT8 Capability, UINT8 LinkWidth) {
  // Bits 3..0 Current Link Speed, 9..4 Negotiated Link Width, 13 Data Link
  // Layer Link Active while the link is up.
  UINT16 Status = (UINT16)(((LinkWidth & 0x3F) << 4) | (LinkWidth != 0 ? 0x2003 : 0x0001));
  Put16(Config + Capability + 0x12, Status);
}

void PutSlotCapabilities(UINT8 *Config, UINT8 Capability, UINT16 PhysicalSlotNumber,
                         bool HotPlugCapable) {
  // Bits 14..7 Slot Power Limit Value (75), 16..15 scale (1.0x), 5 Hot-Plug
  // Surprise with hot-plug, 6 Hot-Plug Capable, 31..19 Physical Slot Number.
  UINT32 Value = ((UINT32)(PhysicalSlotNumber & 0x1FFF) << 19) | (75u << 7);
  if (HotPlugCapable) {
    Value |= 0x40 | 0x20;
  }
  Put32(Config + Capability + 0x14, Value);
}

UINT8 *AddDeviceBehind(SimHardware &Hw, UINT8 Bus) {
  UINT8 *Config = Hw.AddPciFunction(Bus, 0, 0);
  Put32(Config + 0x00, 0x00011B36);      // an NVMe controller's IDs
  Put32(Config + 0x08, 0x01080200);
  return Config;
}

UINT8 *AddRootPort(SimHardware &Hw, const SimRootPort &Port) {
  UINT8 *Config = Hw.AddPciFunction(Port.Bus, Port.Device, Port.Function);
  PutBridgeHeader(Config, Port.VendorDevice, Port.SecondaryBus);
  PutCapabilityList(Config, Port.Capabilities);
  UINT8 Express = CapabilityOffset(Port.Capabilities, PCI_CAP_ID_PCI_EXPRESS);
  if (Express != 0) {
    Put16(Config + Express + 0x02, 0x0142);  // PCI Express Capabilities: root port, slot implemented
    PutLinkCapabilities(Config, Express, Port.MaxLinkWidth);
    PutLinkStatus(Config, Express, Port.LinkWidth);
    PutSlotCapabilities(Config, Express, Port.PhysicalSlotNumber, Port.HotPlugCapable);
  }
  if (Port.DeviceBehind) {
    AddDeviceBehind(Hw, Port.SecondaryBus);
  }
  return Config;
}
