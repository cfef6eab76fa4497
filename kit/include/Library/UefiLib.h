#pragma once

#include <Uefi.h>

// The VendorTable of the first configuration-table entry of gST named
// TableGuid: EFI_SUCCESS, or EFI_NOT_FOUND with *Table set to NULL.
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);
