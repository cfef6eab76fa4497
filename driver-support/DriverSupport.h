// The service-table cache and protocol notification shared by the drivers.
#pragma once

#include <Uefi.h>

extern EFI_SYSTEM_TABLE *mCachedSystemTable;
extern EFI_BOOT_SERVICES *mCachedBootServices;
extern EFI_RUNTIME_SERVICES *mCachedRuntimeServices;
extern EFI_HANDLE mCachedImageHandle;

// Fills the cache on the first call; later calls change nothing.
VOID EFIAPI InitServiceTableCache(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Creates an EVT_NOTIFY_SIGNAL event at TPL_CALLBACK and registers it for
// installs of ProtocolGuid. NotifyFunction then runs for each install after
// this call, never for one before it. Needs the cache.
EFI_STATUS EFIAPI RegisterProtocolNotifyEvent(EFI_GUID *ProtocolGuid,
                                              EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *Event,
                                              VOID **Registration);
