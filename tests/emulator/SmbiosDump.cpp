// SMBIOS dump application, test-only: writes the SMBIOS table that the
// firmware publishes in the configuration table to a debugcon port, laid
// out as dmidecode --from-dump reads it: the entry point at offset 0 with
// its table address set to 32 and its checksums made good again, then the
// structure table at offset 32.
//
// It also writes where the firmware put the PCI Express configuration
// window: the base address of the MCFG table's entry for segment 0, found
// from the ACPI 2.0 RSDP in the configuration table through the XSDT, as
// hexadecimal text on its own port. Nothing is written when there is none.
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

// ACPI RSDP (revision 2 and later): XsdtAddress at 24.
#define RSDP_SIGNATURE "RSD PTR "
#define RSDP_REVISION 15
#define RSDP_XSDT_ADDRESS 24  // u64
// Every ACPI table starts with a 36-byte header: Signature, then Length.
#define ACPI_HEADER_LENGTH 36
#define ACPI_TABLE_LENGTH 4  // u32
// MCFG: the header, 8 reserved bytes, then 16-byte allocations of
// BaseAddress (u64), PCI Segment Group (u16), start and end bus.
#define MCFG_ALLOCATIONS 44
#define MCFG_ALLOCATION_LENGTH 16
#define MCFG_ALLOCATION_SEGMENT 8  // u16
// Bounds on what is walked: firmware tables outside the known set are not trusted.
#define XSDT_MAX_ENTRIES 64
#define MCFG_MAX_ALLOCATIONS 16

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

static BOOLEAN SameBytes(const UINT8 *Bytes, const CHAR8 *Text, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Bytes[Index] != (UINT8)Text[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Writes the MCFG window of segment 0, if the firmware publishes one.
static VOID DumpPciExpressWindow(VOID) {
  const UINT8 *Rsdp;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiAcpi20TableGuid, (VOID **)&Rsdp)) ||
      !SameBytes(Rsdp, RSDP_SIGNATURE, 8) || Rsdp[RSDP_REVISION] < 2) {
    return;
  }
  const UINT8 *Xsdt = (const UINT8 *)(UINTN)ReadLe(Rsdp + RSDP_XSDT_ADDRESS, 8);
  if (Xsdt == nullptr || !SameBytes(Xsdt, "XSDT", 4)) {
    return;
  }
  // The entries that lie whole within each table's length.
  UINT64 XsdtLength = ReadLe(Xsdt + ACPI_TABLE_LENGTH, 4);
  for (UINTN Entry = 0;
       Entry < XSDT_MAX_ENTRIES && ACPI_HEADER_LENGTH + 8 * (Entry + 1) <= XsdtLength; Entry++) {
    const UINT8 *Table = (const UINT8 *)(UINTN)ReadLe(Xsdt + ACPI_HEADER_LENGTH + 8 * Entry, 8);
    if (Table == nullptr || !SameBytes(Table, "MCFG", 4)) {
      continue;
    }
    UINT64 Length = ReadLe(Table + ACPI_TABLE_LENGTH, 4);
    for (UINTN Index = 0; Index < MCFG_MAX_ALLOCATIONS &&
                          MCFG_ALLOCATIONS + MCFG_ALLOCATION_LENGTH * (Index + 1) <= Length;
         Index++) {
      const UINT8 *Allocation = Table + MCFG_ALLOCATIONS + MCFG_ALLOCATION_LENGTH * Index;
      if (ReadLe(Allocation + MCFG_ALLOCATION_SEGMENT, 2) == 0) {
        PortPrint(BOARD_MCFG_PORT, "%lX\n", (UINTN)ReadLe(Allocation, 8));
        return;
      }
    }
    return;
  }
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  DumpPciExpressWindow();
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
