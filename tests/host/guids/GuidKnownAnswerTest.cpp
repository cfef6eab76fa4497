// Every GUID the code defines, against its registry form as published: by
// the UEFI and PI standards for the standard ones, by the component that
// produces or consumes it for the board's own. A GUID is compared in
// memory order, the order in which the firmware compares it, so one wrong
// byte, or a field stored in the wrong byte order, fails here rather than
// as a protocol that is silently never found.
#include <Pi/Hob.h>
#include <Protocol/I2cMaster.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PciEnumerationComplete.h>
#include <Protocol/Smbios.h>

#include <CmosReset.h>
#include <DebugServiceProtocol.h>
#include <ExpanderAccessProtocol.h>
#include <PcieTopology.h>
#include <SmbiosTableGuids.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SimTopology.h"

namespace {

// "aabbccdd-eeff-gghh-iijj-kkllmmnnoopp" in memory order: the first three
// fields little-endian, the last eight bytes as written.
std::array<UINT8, 16> FromRegistryForm(const std::string &Text) {
  std::array<UINT8, 16> Bytes{};
  EXPECT_EQ(Text.size(), 36u) << Text;
  std::string Hex;
  for (size_t At = 0; At < Text.size(); At++) {
    bool Dash = At == 8 || At == 13 || At == 18 || At == 23;
    EXPECT_EQ(Text[At] == '-', Dash) << Text;
    if (!Dash) {
      Hex += Text[At];
    }
  }
  auto Byte = [&](size_t Index) { return (UINT8)std::strtoul(Hex.substr(2 * Index, 2).c_str(), nullptr, 16); };
  const int Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t Index = 0; Index < 16; Index++) {
    Bytes[Index] = Byte(Order[Index]);
  }
  return Bytes;
}

struct KnownGuid {
  const char *Name;
  const EFI_GUID *Value;
  const char *Registry;
};

const KnownGuid kKnownGuids[] = {
    // UEFI and PI.
    {"gEfiHobListGuid", &gEfiHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
    {"gEfiSmbiosProtocolGuid", &gEfiSmbiosProtocolGuid, "03583FF6-CB36-4940-947E-B9B39F4AFAF7"},
    {"gEfiI2cMasterProtocolGuid", &gEfiI2cMasterProtocolGuid, "CD72881F-45B5-4FEB-98C8-313DA8117462"},
    {"gEfiLoadedImageProtocolGuid", &gEfiLoadedImageProtocolGuid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"gEfiPciEnumerationCompleteProtocolGuid", &gEfiPciEnumerationCompleteProtocolGuid,
     "30CFE3E7-3DE1-4586-BE20-DEABA1B3B793"},
    // The board's own: the debug service, the topology HOB, the clear
    // variable, and the expander protocol other drivers locate.
    {"gDebugServiceProtocolGuid", &gDebugServiceProtocolGuid, "36232936-0E76-31C8-A13A-3AF2FC1C3932"},
    {"gPcieTopologyHobGuid", &gPcieTopologyHobGuid, "03EB1D90-CE14-40D8-A6BA-103A8D7BD32D"},
    {"gIpmiCmosClearVariableGuid", &gIpmiCmosClearVariableGuid, "675B8766-7F03-4181-9BE1-73BC45DFF799"},
    {"gExpanderAccessProtocolGuid", &gExpanderAccessProtocolGuid, "38AA19F2-307E-4A4B-B6DA-7B771081FE67"},
    // The simulation's own copy, which every topology test lays its HOB under.
    {"kSimPcieTopologyGuid", &kSimPcieTopologyGuid, "03EB1D90-CE14-40D8-A6BA-103A8D7BD32D"},
    // The emulator's SMBIOS dump: the configuration-table entries of the
    // SMBIOS 2.1 and 3.0 entry points, published by the SMBIOS specification.
    {"gSmbiosTableGuid", &gSmbiosTableGuid, "EB9D2D31-2D88-11D3-9A16-0090273FC14D"},
    {"gSmbios3TableGuid", &gSmbios3TableGuid, "F2FD1544-9794-4A2C-992E-E5BBCF20E394"},
    // The ACPI 2.0 RSDP's entry, from which the dump finds the MCFG table.
    {"gEfiAcpi20TableGuid", &gEfiAcpi20TableGuid, "8868E871-E4F1-11D3-BC22-0080C73C8881"},
};

TEST(GuidKnownAnswerTest, EveryGuidMatchesItsRegistryForm) {
  for (const auto &Known : kKnownGuids) {
    std::array<UINT8, 16> Expected = FromRegistryForm(Known.Registry);
    std::array<UINT8, 16> Seen;
    std::memcpy(Seen.data(), Known.Value, 16);
    EXPECT_EQ(Seen, Expected) << Known.Name << " is not {" << Known.Registry << "}";
  }
}

// The parser itself, on the one GUID whose memory bytes the firmware's own
// dependency expressions show (the Variable Architectural Protocol).
TEST(GuidKnownAnswerTest, RegistryFormGivesMemoryOrder) {
  const std::array<UINT8, 16> Expected = {0xE2, 0x68, 0x56, 0x1E, 0x81, 0x84, 0xD4, 0x11,
                                          0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
  EXPECT_EQ(FromRegistryForm("1E5668E2-8481-11D4-BCF1-0080C73C8881"), Expected);
}

}  // namespace
