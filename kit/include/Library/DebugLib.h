// Debug messages and assertions. The call-site forms test, in order and at
// run time: the CMOS gate, the print level, then hand the message on; or the
// assertion property mask, the condition, then report.
#pragma once

#include <Base.h>
#include <Pcd.h>

#define DEBUG_INFO 0x00000040U
#define DEBUG_ERROR 0x80000000U

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED 0x01
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED 0x20

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);
// Hands a failed assertion (file, line, the expression as text) to the debug
// service, then stops at a breakpoint, or else in a dead loop, when the
// property mask asks for it. Without a debug service it does nothing.
VOID EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

// The CMOS gate: location 0x55 holds 0x3D. Read afresh on every call.
BOOLEAN EFIAPI DebugPrintEnabled(VOID);

static inline BOOLEAN DebugAssertEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}

// The 32-bit mask is widened with zeros, so bits 63..32 of a level never match.
static inline BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel) {
  return (ErrorLevel & (UINTN)PcdFixedDebugPrintErrorLevel) != 0;
}

#define _DEBUG_PRINT(Level, ...)                    \
  do {                                              \
    if (DebugPrintLevelEnabled(Level)) {            \
      DebugPrint((Level), ##__VA_ARGS__);           \
    }                                               \
  } while (FALSE)

// DEBUG((Level, Format, Arguments...)). Integer arguments are passed as UINTN
// so that each fills its whole 8-byte slot.
#define DEBUG(Expression)         \
  do {                            \
    if (DebugPrintEnabled()) {    \
      _DEBUG_PRINT Expression;    \
    }                             \
  } while (FALSE)

// Expands its argument before turning it into text, so a NULL in the
// expression reads as the compiler sees it.
#define _ASSERT(Expression) DebugAssert(__FILE__, __LINE__, #Expression)

#define ASSERT(Expression)         \
  do {                             \
    if (DebugAssertEnabled()) {    \
      if (!(Expression)) {         \
        _ASSERT(Expression);       \
      }                            \
    }                              \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                                 \
  do {                                                                                    \
    if (DebugAssertEnabled()) {                                                           \
      if (EFI_ERROR(StatusParameter)) {                                                   \
        DEBUG((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", (UINTN)(StatusParameter))); \
        _ASSERT(!(((INTN)(RETURN_STATUS)(StatusParameter)) < 0));                         \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)
