// The rest of MdePkg's DebugLib class around driver-support/DebugLib.cpp
// (DebugPrint, DebugAssert, DebugPrintEnabled and the debug-service lookup).
// The kit makes these call-site tests inline; MdePkg's DEBUG(), ASSERT(),
// DEBUG_CODE() and DEBUG_CLEAR_MEMORY() call them as functions.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/PrintLib.h>

#include "DebugServiceProtocol.h"

// MdePkg's serial-port DebugLib formats into as much.
#define DEBUG_BASE_LIST_MESSAGE_LENGTH 0x100

BOOLEAN EFIAPI DebugAssertEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}

// The 32-bit mask is widened with zeros, so bits 63..32 of a level never match.
BOOLEAN EFIAPI DebugPrintLevelEnabled(CONST UINTN ErrorLevel) {
  return (ErrorLevel & (UINTN)PcdFixedDebugPrintErrorLevel) != 0;
}

BOOLEAN EFIAPI DebugCodeEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_CODE_ENABLED) != 0;
}

BOOLEAN EFIAPI DebugClearMemoryEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED) != 0;
}

VOID *EFIAPI DebugClearMemory(VOID *Buffer, UINTN Length) {
  return SetMem(Buffer, Length, PcdGet8(PcdDebugClearMemoryValue));
}

// DebugPrint with the arguments already in a VA_LIST: the service takes
// that form as it is.
VOID EFIAPI DebugVPrint(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker) {
  DEBUG_SERVICE_PROTOCOL *Service = GetDebugService();
  if (Service == nullptr) {
    return;
  }
  if ((ErrorLevel & (UINTN)PcdDebugPrintErrorLevel) == 0) {
    return;
  }
  Service->Print(ErrorLevel, Format, VaListMarker);
}

// The service takes no BASE_LIST: the message is formatted here and handed
// on as one "%a" argument.
VOID EFIAPI DebugBPrint(UINTN ErrorLevel, CONST CHAR8 *Format, BASE_LIST BaseListMarker) {
  if ((ErrorLevel & (UINTN)PcdDebugPrintErrorLevel) == 0) {
    return;
  }
  CHAR8 Buffer[DEBUG_BASE_LIST_MESSAGE_LENGTH];
  AsciiBSPrint(Buffer, sizeof(Buffer), Format, BaseListMarker);
  DebugPrint(ErrorLevel, "%a", Buffer);
}
