// EFI_SMBIOS_PROTOCOL for host tests, with a store that copies each added
// record as the firmware's SMBIOS driver does. Add finds where a record ends
// by walking its string set to the double NUL, never past the caller's pool
// buffer (or MaxRecordSize for a record outside pool memory); it assigns a
// handle to a record given SMBIOS_HANDLE_PI_RESERVED.
//
//   SimSmbios Smbios;                       // one live instance at a time
//   Smbios.Install();                       // into the live SimFirmware
//   Smbios.FailAdd(3, EFI_OUT_OF_RESOURCES);  // the third Add fails, nothing stored
//   ... run driver code ...
//   ASSERT_EQ(Smbios.Records().size(), 2u);
//   SimType9Record Slot;
//   EXPECT_EQ(ReadType9(Smbios.Records()[0].Bytes, &Slot), "");  // SimType9Reader.h
//   EXPECT_EQ(Slot.Designation, "Slot 5");
//
// Every Add is entered in the firmware's call log as "Smbios.Add".
#pragma once

#include <Uefi.h>
#include <Protocol/Smbios.h>

#include <map>
#include <string>
#include <vector>

// One call of Add, as the store received it.
struct SimSmbiosAdd {
  EFI_HANDLE ProducerHandle;
  EFI_SMBIOS_HANDLE HandleIn;   // *SmbiosHandle on entry
  EFI_STATUS Status;
  std::vector<UINT8> Bytes;     // the record as found, formatted area and string set
  std::string Fault;            // why the record was refused, if it was malformed
};

// One record in the table.
struct SimSmbiosRecord {
  EFI_SMBIOS_HANDLE Handle;
  std::vector<UINT8> Bytes;     // with the assigned handle at offset 2
};

class SimSmbios {
 public:
  EFI_SMBIOS_PROTOCOL Protocol;  // first member: This leads back to the store

  explicit SimSmbios(UINT8 MajorVersion = 3, UINT8 MinorVersion = 0);
  ~SimSmbios();
  SimSmbios(const SimSmbios &) = delete;
  SimSmbios &operator=(const SimSmbios &) = delete;

  EFI_HANDLE Install();

  // Add number Ordinal (counting from 1) returns Status and stores nothing.
  void FailAdd(unsigned Ordinal, EFI_STATUS Status);

  const std::vector<SimSmbiosRecord> &Records() const { return mRecords; }
  const std::vector<SimSmbiosAdd> &Adds() const { return mAdds; }

  size_t MaxRecordSize = 0x10000;

 private:
  static EFI_STATUS EFIAPI Add(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                               EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record);
  EFI_STATUS DoAdd(EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE *SmbiosHandle,
                   EFI_SMBIOS_TABLE_HEADER *Record);

  std::map<unsigned, EFI_STATUS> mFailures;
  std::vector<SimSmbiosAdd> mAdds;
  std::vector<SimSmbiosRecord> mRecords;
  EFI_SMBIOS_HANDLE mNextHandle = 0x0100;
};
