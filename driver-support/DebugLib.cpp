#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/CmosLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "DebugServiceProtocol.h"

EFI_GUID gDebugServiceProtocolGuid = {0x36232936, 0x0E76, 0x31C8, {0xA1, 0x3A, 0x3A, 0xF2, 0xFC, 0x1C, 0x39, 0x32}};

DEBUG_SERVICE_PROTOCOL *mDebugService = nullptr;

// Location of the standard CMOS bank that opens the debug output.
#define CMOS_DEBUG_GATE_LOCATION 0x55
#define CMOS_DEBUG_GATE_OPEN 0x3D

DEBUG_SERVICE_PROTOCOL *GetDebugService(VOID) {
  if (mDebugService != nullptr) {
    return mDebugService;
  }
  // The current TPL is learnt by raising and restoring it. LocateProtocol is
  // allowed only at TPL_NOTIFY or below; above that the lookup waits for a
  // later message.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(OldTpl);
  if (OldTpl > TPL_NOTIFY) {
    return nullptr;
  }
  EFI_STATUS Status = gBS->LocateProtocol(&gDebugServiceProtocolGuid, nullptr,
                                          (VOID **)&mDebugService);
  if (EFI_ERROR(Status)) {
    mDebugService = nullptr;
  }
  return mDebugService;
}

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...) {
  // The lookup comes first, so a message the level test drops can still
  // cause it.
  DEBUG_SERVICE_PROTOCOL *Service = GetDebugService();
  if (Service == nullptr) {
    return;
  }
  if ((ErrorLevel & (UINTN)PcdDebugPrintErrorLevel) == 0) {
    return;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  Service->Print(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

VOID EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  DEBUG_SERVICE_PROTOCOL *Service = GetDebugService();
  if (Service == nullptr) {
    return;
  }
  Service->Assert(FileName, LineNumber, Description);
  if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}

BOOLEAN EFIAPI DebugPrintEnabled(VOID) {
  // The index is left at 0x55; nothing else in these images uses the bank.
  return CmosRead8(CMOS_STANDARD_INDEX_PORT, CMOS_DEBUG_GATE_LOCATION) == CMOS_DEBUG_GATE_OPEN;
}
