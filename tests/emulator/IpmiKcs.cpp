#include "IpmiKcs.h"

#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>

#define KCS_NO_INTERFACE 0xFF  // an empty bus reads all ones

static UINT8 KcsState(UINT8 Status) {
  return (UINT8)((Status & IPMI_KCS_STATE_MASK) >> IPMI_KCS_STATE_SHIFT);
}

// Polls until (Status & Mask) == Want, or the error state when the caller
// does not expect it. *Status is the last value read.
static EFI_STATUS KcsWait(UINT8 Mask, UINT8 Want, UINT8 *Status) {
  for (UINTN Poll = 0; Poll < IPMI_KCS_POLL_LIMIT; Poll++) {
    *Status = IoRead8(IPMI_KCS_STATUS_PORT);
    if (*Status == KCS_NO_INTERFACE) {
      return EFI_NOT_FOUND;
    }
    if ((*Status & Mask) == Want) {
      return EFI_SUCCESS;
    }
    // Without a timer (Stall failing) the count alone bounds the wait.
    gBS->Stall(IPMI_KCS_POLL_INTERVAL_US);
  }
  return EFI_TIMEOUT;
}

static EFI_STATUS KcsWaitInputEmpty(UINT8 *Status) { return KcsWait(IPMI_KCS_IBF, 0, Status); }

static EFI_STATUS KcsWaitOutputFull(UINT8 *Status) {
  return KcsWait(IPMI_KCS_OBF, IPMI_KCS_OBF, Status);
}

// The BMC sets OBF with a dummy byte after each byte the host writes; it is
// read away before the next one.
static VOID KcsClearOutput(UINT8 Status) {
  if ((Status & IPMI_KCS_OBF) != 0) {
    IoRead8(IPMI_KCS_DATA_PORT);
  }
}

// After a write: wait for the BMC to take it, expect the write state.
static EFI_STATUS KcsWritten(VOID) {
  UINT8 Status;
  EFI_STATUS Result = KcsWaitInputEmpty(&Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  if (KcsState(Status) != IPMI_KCS_STATE_WRITE) {
    return EFI_DEVICE_ERROR;
  }
  KcsClearOutput(Status);
  return EFI_SUCCESS;
}

// The error exit: GET_STATUS/ABORT, a zero byte, then the status code and
// the final dummy byte are read, which leaves the interface idle. The abort
// goes out without waiting for IBF, which a BMC that never answered still
// holds. Tried once; its result is not the caller's, which fails anyway.
static VOID KcsAbort(VOID) {
  UINT8 Status;
  IoWrite8(IPMI_KCS_COMMAND_PORT, IPMI_KCS_GET_STATUS_ABORT);
  if (EFI_ERROR(KcsWaitInputEmpty(&Status))) {
    return;
  }
  KcsClearOutput(Status);
  IoWrite8(IPMI_KCS_DATA_PORT, 0x00);
  if (EFI_ERROR(KcsWaitInputEmpty(&Status)) || KcsState(Status) != IPMI_KCS_STATE_READ ||
      EFI_ERROR(KcsWaitOutputFull(&Status))) {
    return;
  }
  IoRead8(IPMI_KCS_DATA_PORT);  // the interface's status code
  IoWrite8(IPMI_KCS_DATA_PORT, IPMI_KCS_READ);
  if (EFI_ERROR(KcsWaitInputEmpty(&Status)) || KcsState(Status) != IPMI_KCS_STATE_IDLE ||
      EFI_ERROR(KcsWaitOutputFull(&Status))) {
    return;
  }
  IoRead8(IPMI_KCS_DATA_PORT);
}

static EFI_STATUS KcsWriteRequest(const UINT8 *Request, UINTN RequestSize) {
  UINT8 Status;
  EFI_STATUS Result = KcsWaitInputEmpty(&Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  KcsClearOutput(Status);
  IoWrite8(IPMI_KCS_COMMAND_PORT, IPMI_KCS_WRITE_START);
  Result = KcsWritten();
  for (UINTN Index = 0; !EFI_ERROR(Result) && Index + 1 < RequestSize; Index++) {
    IoWrite8(IPMI_KCS_DATA_PORT, Request[Index]);
    Result = KcsWritten();
  }
  if (EFI_ERROR(Result)) {
    return Result;
  }
  IoWrite8(IPMI_KCS_COMMAND_PORT, IPMI_KCS_WRITE_END);
  Result = KcsWritten();
  if (EFI_ERROR(Result)) {
    return Result;
  }
  IoWrite8(IPMI_KCS_DATA_PORT, Request[RequestSize - 1]);
  return EFI_SUCCESS;
}

// The BMC holds IBF until its response is ready, then offers it byte by
// byte in the read state; the idle state ends it with one dummy byte.
static EFI_STATUS KcsReadResponse(UINT8 *Response, UINTN *ResponseSize) {
  UINTN Capacity = *ResponseSize;
  UINTN Received = 0;
  *ResponseSize = 0;
  // Each round reads one byte; the bound is the most a response can be
  // (the count of a KCS message fits a byte) plus the closing dummy.
  for (UINTN Round = 0; Round <= 0x100; Round++) {
    UINT8 Status;
    EFI_STATUS Result = KcsWaitInputEmpty(&Status);
    if (EFI_ERROR(Result)) {
      return Result;
    }
    UINT8 State = KcsState(Status);
    if (State != IPMI_KCS_STATE_READ && State != IPMI_KCS_STATE_IDLE) {
      return EFI_DEVICE_ERROR;
    }
    Result = KcsWaitOutputFull(&Status);
    if (EFI_ERROR(Result)) {
      return Result;
    }
    UINT8 Byte = IoRead8(IPMI_KCS_DATA_PORT);
    if (State == IPMI_KCS_STATE_IDLE) {
      *ResponseSize = Received < Capacity ? Received : Capacity;
      return Received <= Capacity ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
    }
    if (Received < Capacity) {
      Response[Received] = Byte;
    }
    Received++;
    IoWrite8(IPMI_KCS_DATA_PORT, IPMI_KCS_READ);
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI IpmiKcsSubmit(const UINT8 *Request, UINTN RequestSize, UINT8 *Response,
                                UINTN *ResponseSize) {
  if (Request == nullptr || RequestSize < 2 || Response == nullptr || ResponseSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Result = KcsWriteRequest(Request, RequestSize);
  if (!EFI_ERROR(Result)) {
    Result = KcsReadResponse(Response, ResponseSize);
  }
  if (Result == EFI_TIMEOUT || Result == EFI_DEVICE_ERROR) {
    *ResponseSize = 0;
    KcsAbort();
  }
  return Result;
}
