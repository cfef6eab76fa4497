/*
 * Ties a new signal event to installs of one protocol, using the boot-services pointer that stays
 * null until InitServiceTableCache has run.
 */
#include "DriverSupport.h"

EFI_STATUS EFIAPI RegisterProtocolNotifyEvent(EFI_GUID *ProtocolGuid,
                                              EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *Event,
                                              VOID **Registration) {
  // The event comes first because RegisterProtocolNotify needs its handle; if creation fails,
  // Registration is left unwritten.
  EFI_STATUS Status = mCachedBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                       NotifyFunction, NotifyContext, Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Not signalled here: protocols installed before now do not run it.
  return mCachedBootServices->RegisterProtocolNotify(ProtocolGuid, *Event, Registration);
}
