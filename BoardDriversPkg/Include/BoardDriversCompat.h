// Force-included (gcc -include, from each module's .inf) ahead of every C++
// source of this package, after EDK II's AutoGen.h. The driver sources are
// the ones the CMake build compiles against our kit; this header gives them,
// under MdePkg, the few things the kit spells differently.
#ifndef BOARD_DRIVERS_COMPAT_H_
#define BOARD_DRIVERS_COMPAT_H_

#ifdef __cplusplus

// MdePkg's headers are C: declared once here with C linkage, so that the
// sources' own #includes of them find them already read, and calls from C++
// reach the C library instances.
extern "C" {
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/I2cMaster.h>
#include <Protocol/PciEnumerationComplete.h>
#include <Protocol/Smbios.h>

// The modules' ENTRY_POINTs, called from AutoGen.c; the sources' own
// declarations then take this linkage.
EFI_STATUS EFIAPI SlotInventoryEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI CmosResetEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ExpanderAccessEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

// The kit's unaligned loads take any pointer; MdePkg's take the pointer of
// their width. Both read little-endian at any alignment.
static inline UINT16 ReadUnaligned16(const VOID *Buffer) {
  return ReadUnaligned16((const UINT16 *)Buffer);
}
static inline UINT32 ReadUnaligned32(const VOID *Buffer) {
  return ReadUnaligned32((const UINT32 *)Buffer);
}

// The kit names its build-time settings bare (kit/include/Pcd.h); here they
// are this package's PCDs (BoardDriversPkg.dec), FixedAtBuild, so constants
// of the image as in the CMake build.
#define PcdDebugPrintErrorLevel PcdGet32(PcdDriverDebugPrintErrorLevel)
#define PcdFixedDebugPrintErrorLevel PcdGet32(PcdDriverFixedDebugPrintErrorLevel)
#define PcdDebugPropertyMask PcdGet8(PcdDriverDebugPropertyMask)

#endif  // __cplusplus

#endif  // BOARD_DRIVERS_COMPAT_H_
