// The SMBIOS store: what it copies, how it assigns handles, and the records
// it refuses.
#include <gtest/gtest.h>

#include <vector>

#include "SimFirmware.h"
#include "SimSmbios.h"

namespace {

// A structure of Type with a 6-byte formatted area, then String (if any)
// and the NULs that close the set.
std::vector<UINT8> Structure(UINT8 Type, const std::string &String, UINT16 Handle = 0) {
  std::vector<UINT8> Bytes = {Type, 6, (UINT8)Handle, (UINT8)(Handle >> 8), 1, 0};
  Bytes.insert(Bytes.end(), String.begin(), String.end());
  Bytes.push_back(0);
  if (!String.empty()) {
    Bytes.push_back(0);
  }
  return Bytes;
}

class SimSmbiosTest : public ::testing::Test {
 protected:
  void SetUp() override { Smbios.Install(); }
  EFI_STATUS Add(std::vector<UINT8> *Bytes, EFI_SMBIOS_HANDLE *Handle) {
    return Smbios.Protocol.Add(&Smbios.Protocol, nullptr, Handle,
                               (EFI_SMBIOS_TABLE_HEADER *)Bytes->data());
  }
  SimFirmware Firmware;
  SimSmbios Smbios;
};

TEST_F(SimSmbiosTest, AssignsHandlesInOrderAndKeepsAGivenOne) {
  std::vector<UINT8> A = Structure(9, "Slot 1"), B = Structure(9, "Slot 2"),
                     C = Structure(1, "Board"), D = Structure(9, "Slot 3");
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(&A, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0x0100);
  Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(&B, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0x0101);
  Handle = 0x0200;  // a handle of the caller's choosing is kept
  EXPECT_EQ(Add(&C, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0x0200);
  Handle = 0x0101;  // one already in the table is refused
  EXPECT_EQ(Add(&D, &Handle), EFI_ALREADY_STARTED);

  ASSERT_EQ(Smbios.Records().size(), 3u);
  std::vector<UINT8> Stored = A;
  Stored[2] = 0x00;
  Stored[3] = 0x01;  // the assigned handle, written into the copy only
  EXPECT_EQ(Smbios.Records()[0].Bytes, Stored);
  EXPECT_EQ(A, Structure(9, "Slot 1"));
  EXPECT_EQ(Smbios.Records()[2].Handle, 0x0200);
  ASSERT_EQ(Smbios.Adds().size(), 4u);
  EXPECT_EQ(Smbios.Adds()[1].HandleIn, SMBIOS_HANDLE_PI_RESERVED);
  EXPECT_EQ(Smbios.Adds()[3].Status, EFI_ALREADY_STARTED);
  EXPECT_EQ(Firmware.CallsTo("Smbios.Add").size(), 4u);
}

TEST_F(SimSmbiosTest, CopiesUpToTheDoubleNulAndNoFurther) {
  std::vector<UINT8> Bytes = Structure(9, "HDDBAY 254");
  Bytes.insert(Bytes.end(), {0xEE, 0xEE});  // beyond the record
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(&Bytes, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Smbios.Adds()[0].Bytes.size(), Bytes.size() - 2);
  // A record without strings is closed by two NULs after the formatted area.
  std::vector<UINT8> Empty = Structure(9, "");
  Empty.push_back(0);
  Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(&Empty, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Smbios.Adds()[1].Bytes.size(), 8u);
}

TEST_F(SimSmbiosTest, RefusesARecordThatDoesNotEndInItsBuffer) {
  // In pool memory the buffer's own end is the bound.
  UINT8 *Pool = nullptr;
  std::vector<UINT8> Unclosed = {9, 6, 0, 0, 1, 0, 'S', 'l', 'o', 't', 0};
  ASSERT_EQ(Firmware.BootServices()->AllocatePool(EfiBootServicesData, Unclosed.size(),
                                                  (VOID **)&Pool),
            EFI_SUCCESS);
  std::copy(Unclosed.begin(), Unclosed.end(), Pool);
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Smbios.Protocol.Add(&Smbios.Protocol, nullptr, &Handle,
                                (EFI_SMBIOS_TABLE_HEADER *)Pool),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smbios.Adds().back().Fault, "string set not closed within the buffer");
  Firmware.BootServices()->FreePool(Pool);

  // Outside pool memory, MaxRecordSize is.
  std::vector<UINT8> Long = Structure(9, "Slot 1");
  Smbios.MaxRecordSize = Long.size() - 1;
  EXPECT_EQ(Add(&Long, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smbios.Adds().back().Fault, "string set not closed within the buffer");
  std::vector<UINT8> Short = Structure(9, "Slot 1");
  Short[1] = 0x40;  // a formatted area longer than the buffer
  EXPECT_EQ(Add(&Short, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smbios.Adds().back().Fault, "formatted area does not fit");
  EXPECT_EQ(Smbios.Protocol.Add(&Smbios.Protocol, nullptr, nullptr,
                                (EFI_SMBIOS_TABLE_HEADER *)Long.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Smbios.Records().empty());
  EXPECT_EQ(Handle, SMBIOS_HANDLE_PI_RESERVED);
}

TEST_F(SimSmbiosTest, AnInjectedFailureStoresNothingAndTakesNoHandle) {
  Smbios.FailAdd(2, EFI_OUT_OF_RESOURCES);
  std::vector<UINT8> A = Structure(9, "Slot 1"), B = Structure(9, "Slot 2"),
                     C = Structure(9, "Slot 3");
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(&A, &Handle), EFI_SUCCESS);
  Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(&B, &Handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Handle, SMBIOS_HANDLE_PI_RESERVED);
  EXPECT_EQ(Add(&C, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Smbios.Records().size(), 2u);
  EXPECT_EQ(Smbios.Records()[1].Handle, 0x0101);
  EXPECT_EQ(Smbios.Adds()[1].Bytes, B);  // what was offered is still seen
}

}  // namespace
