// A board for the slot inventory's host tests: the simulated firmware and
// hardware, the debug service (gate open), an SMBIOS store, and helpers to
// lay out a topology HOB and to read back configuration reads and records.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/DebugLib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"
#include "SimPciPort.h"
#include "SimSmbios.h"
#include "SimTopology.h"
#include "SimType9Reader.h"

using Names = std::vector<std::string>;

// A configuration address, composed here independently of the kit.
inline UINTN CfgAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINTN Register) {
  return ((UINTN)Bus << 20) | ((UINTN)Device << 15) | ((UINTN)Function << 12) | Register;
}
inline SimConfigRead Read8(UINT8 Bus, UINT8 Device, UINT8 Function, UINTN Register, UINT32 Value) {
  return {8, CfgAddress(Bus, Device, Function, Register), Value};
}
inline SimConfigRead Read16(UINT8 Bus, UINT8 Device, UINT8 Function, UINTN Register, UINT32 Value) {
  return {16, CfgAddress(Bus, Device, Function, Register), Value};
}
inline SimConfigRead Read32(UINT8 Bus, UINT8 Device, UINT8 Function, UINTN Register, UINT32 Value) {
  return {32, CfgAddress(Bus, Device, Function, Register), Value};
}

class SlotFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    Hw.Cmos[0x55] = 0x3D;
    Debug.Install();
    Firmware.ClearCalls();
  }
  void TearDown() override {
    EXPECT_TRUE(Hw.Faults().empty()) << Hw.Faults()[0];
    // An unaligned read shows here unless the test pinned it.
    EXPECT_EQ(Hw.UnalignedReads(), ExpectedUnalignedReads);
    EXPECT_FALSE(Firmware.BadFreeSeen());
    ResetModuleState();
  }

  // Lays Topology out as the topology HOB, behind another GUID HOB, at the
  // end of readable memory.
  SimTopologyLayout InstallTopology(const SimTopology &Topology) {
    SimTopologyLayout Layout = Topology.Build();
    InstallTopologyData(Layout.Data);
    return Layout;
  }
  void InstallTopologyData(const std::vector<UINT8> &Data) {
    const EFI_GUID Other = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    Hobs.AddHob(0x0003, 48);
    Hobs.AddGuidHob(Other, std::vector<UINT8>(16, 0xEE));
    Hobs.AddGuidHob(kSimPcieTopologyGuid, Data);
    Hobs.InstallGuarded();
  }
  static SimTopology OneGroup(const std::vector<SimTopologyPort> &Ports) {
    SimTopology Topology;
    Topology.Units.push_back({{SimTopologyGroup{Ports}}});
    return Topology;
  }

  // Every record in the store, decoded; a malformed one fails the test.
  std::vector<SimType9Record> Records() {
    std::vector<SimType9Record> Decoded;
    for (const auto &Stored : Smbios.Records()) {
      SimType9Record Record;
      std::string Error = ReadType9(Stored.Bytes, &Record);
      EXPECT_EQ(Error, "");
      Decoded.push_back(Record);
    }
    return Decoded;
  }
  std::vector<std::string> Designations() {
    std::vector<std::string> Result;
    for (const auto &Record : Records()) {
      Result.push_back(Record.Designation);
    }
    return Result;
  }
  // Messages whose format is Format.
  std::vector<SimDebugMessage> MessagesWith(const std::string &Format) const {
    std::vector<SimDebugMessage> Result;
    for (const auto &Message : Debug.Messages()) {
      if (Message.Format == Format) {
        Result.push_back(Message);
      }
    }
    return Result;
  }

  SimFirmware Firmware;
  SimHardware Hw;
  SimDebugService Debug;
  SimSmbios Smbios;
  SimHobList Hobs;
  std::vector<SimConfigRead> ExpectedUnalignedReads;
};

// Message formats of the slot inventory.
inline const char *const kStartFormat = "%a  Updating Type 9\n";
inline const char *const kFinalFormat = "%a : Updating Type 9 Status %r \n";
inline const char *const kEntryFormat = "Create event to Update Smbios Type9 Table: %r\n";
inline const char *const kListStartFormat = " - [GetBdfFromLane]: ";
inline const char *const kSlotInfoFormat = "Oem Slot Info :Bus is%X,DevFun is %X, SlotType is %X\n";
inline const char *const kListDoneFormat = "GetBdfFromLane Success!!\n";
inline const char *const kFoundFormat = "Found the PCIE capability Id adrress, the address is %02X \n";
inline const char *const kNotFoundFormat = "this PCIE capability Id address not found!\n";
inline const char *const kSlotNumberFormat = "this PCIE slot number is %d!\n";
inline const char *const kNoMemoryFormat = "Couldn't populate Type 9 Structure completely\n";
inline const char *const kAddFailedFormat = "Failed to add Smbios record of %d, Status: %r\n";
inline const char *const kMalformedFormat = "PCIe topology HOB malformed at offset %X\n";
inline const char *const kListFullFormat = "Slot list full: %d ports left out\n";
