// SMBIOS dump application, test-only: writes the SMBIOS table that the
// firmware publishes in the configuration table to a debugcon port, laid
// out as dmidecode --from-dump reads it: the entry point at offset 0 with
// its table address set to 32 and its checksums made good again, then the
// structure table at offset 32.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include "EmulatorSupport.h"
#include "SmbiosTableGuids.h"

#define DUMP_TABLE_OFFSET 32

// 32-bit entry point: "_SM_" ... "_DMI_".
#define SMBIOS2_CHECKSUM 0x04
#define SMBIOS2_LENGTH 0x05
#define SMBIOS2_INTERMEDIATE 0x10  // "_DMI_": the intermediate checksum covers 0x10..0x1E
#define SMBIOS2_INTERMEDIATE_CHECKSUM 0x15
#define SMBIOS2_INTERMEDIATE_LENGTH 15
#define SMBIOS2_TABLE_LENGTH 0x16  // u16
#define SMBIOS2_TABLE_ADDRESS 0x18  // u32

// 64-bit entry point: "_SM3_".
#define SMBIOS3_CHECKSUM 0x05
#define SMBIOS3_LENGTH 0x06
#define SMBIOS3_TABLE_MAXIMUM_SIZE 0x0C  // u32
#define SMBIOS3_TABLE_ADDRESS 0x10  // u64

static UINT8 Checksum(const UINT8 *Bytes, UINTN Count) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return (UINT8)(0 - Sum);
}

static UINT64 ReadLe(const UINT8 *Bytes, UINTN Count) {
  UINT64 Value = 0;
  while (Count-- > 0) {
    Value = (Value << 8) | Bytes[Count];
  }
  return Value;
}

static VOID WriteLe(UINT8 *Bytes, UINTN Count, UINT64 Value) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UINT8 EntryPoint[DUMP_TABLE_OFFSET] = {};
  const UINT8 *Found;
  const UINT8 *Table;
  UINTN TableLength;
  UINTN Length;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gSmbiosTableGuid, (VOID **)&Found))) {
    Length = Found[SMBIOS2_LENGTH];
    if (Length > sizeof(EntryPoint)) {
      return EFI_UNSUPPORTED;
    }
    gBS->CopyMem(EntryPoint, (VOID *)Found, Length);
    Table = (const UINT8 *)(UINTN)ReadLe(EntryPoint + SMBIOS2_TABLE_ADDRESS, 4);
    TableLength = (UINTN)ReadLe(EntryPoint + SMBIOS2_TABLE_LENGTH, 2);
    WriteLe(EntryPoint + SMBIOS2_TABLE_ADDRESS, 4, DUMP_TABLE_OFFSET);
    EntryPoint[SMBIOS2_INTERMEDIATE_CHECKSUM] = 0;
    EntryPoint[SMBIOS2_INTERMEDIATE_CHECKSUM] =
        Checksum(EntryPoint + SMBIOS2_INTERMEDIATE, SMBIOS2_INTERMEDIATE_LENGTH);
    EntryPoint[SMBIOS2_CHECKSUM] = 0;
    EntryPoint[SMBIOS2_CHECKSUM] = Checksum(EntryPoint, Length);
  } else if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gSmbios3TableGuid, (VOID **)&Found))) {
    Length = Found[SMBIOS3_LENGTH];
    if (Length > sizeof(EntryPoint)) {
      return EFI_UNSUPPORTED;
    }
    gBS->CopyMem(EntryPoint, (VOID *)Found, Length);
    Table = (const UINT8 *)(UINTN)ReadLe(EntryPoint + SMBIOS3_TABLE_ADDRESS, 8);
    TableLength = (UINTN)ReadLe(EntryPoint + SMBIOS3_TABLE_MAXIMUM_SIZE, 4);
    WriteLe(EntryPoint + SMBIOS3_TABLE_ADDRESS, 8, DUMP_TABLE_OFFSET);
    EntryPoint[SMBIOS3_CHECKSUM] = 0;
    EntryPoint[SMBIOS3_CHECKSUM] = Checksum(EntryPoint, Length);
  } else {
    return EFI_NOT_FOUND;
  }
  PortWriteBytes(BOARD_SMBIOS_DUMP_PORT, EntryPoint, sizeof(EntryPoint));
  PortWriteBytes(BOARD_SMBIOS_DUMP_PORT, Table, TableLength);
  return EFI_SUCCESS;
}
