// The platform's debug service, provided by another firmware component. It
// formats a message by the firmware print conventions and delivers it.
#pragma once

#include <Base.h>

typedef VOID(EFIAPI *DEBUG_SERVICE_PRINT)(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker);
typedef VOID(EFIAPI *DEBUG_SERVICE_ASSERT)(const CHAR8 *FileName, UINTN LineNumber,
                                           const CHAR8 *Description);

// Members after the second are not used by this project.
typedef struct {
  DEBUG_SERVICE_PRINT Print;
  DEBUG_SERVICE_ASSERT Assert;
} DEBUG_SERVICE_PROTOCOL;
static_assert(OFFSET_OF(DEBUG_SERVICE_PROTOCOL, Assert) == 8, "Assert");

// {36232936-0E76-31C8-A13A-3AF2FC1C3932}
extern EFI_GUID gDebugServiceProtocolGuid;

extern DEBUG_SERVICE_PROTOCOL *mDebugService;
DEBUG_SERVICE_PROTOCOL *GetDebugService(VOID);
