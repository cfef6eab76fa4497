#include "IpmiKcs.h"

#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>

#define KCS_NO_INTERFACE 0xFF  // an empty bus reads all ones

static_assert(IPMI_KCS_TRIES >= 1, "a transfer is tried at least once");
static_assert((UINT64)IPMI_KCS_POLL_LIMIT * IPMI_KCS_POLL_INTERVAL_US <= 1000000,
              "one wait lasts a second at most");

static UINT8 KcsState(UINT8 Status) {
  return (UINT8)((Status & IPMI_KCS_STATE_MASK) >> IPMI_KCS_STATE_SHIFT);
}

// Polls until (Status & Mask) == Want. *Status is the last value read. Each
// stall is drawn from the context's time; when that is spent, the wait ends.
static EFI_STATUS KcsWait(IPMI_KCS_CONTEXT *Context, UINT8 Mask, UINT8 Want, UINT8 *Status) {
  for (UINTN Poll = 0; Poll < IPMI_KCS_POLL_LIMIT; Poll++) {
    *Status = IoRead8(IPMI_KCS_STATUS_PORT);
    if (*Status == KCS_NO_INTERFACE) {
      return EFI_NOT_FOUND;
    }
    if ((*Status & Mask) == Want) {
      return EFI_SUCCESS;
    }
    if (Context->MicrosecondsLeft < IPMI_KCS_POLL_INTERVAL_US) {
      break;
    }
    Context->MicrosecondsLeft -= IPMI_KCS_POLL_INTERVAL_US;
    // Without a timer (Stall failing) the count alone bounds the wait.
    gBS->Stall(IPMI_KCS_POLL_INTERVAL_US);
  }
  return EFI_TIMEOUT;
}

static EFI_STATUS KcsWaitInputEmpty(IPMI_KCS_CONTEXT *Context, UINT8 *Status) {
  return KcsWait(Context, IPMI_KCS_IBF, 0, Status);
}

static EFI_STATUS KcsWaitOutputFull(IPMI_KCS_CONTEXT *Context, UINT8 *Status) {
  return KcsWait(Context, IPMI_KCS_OBF, IPMI_KCS_OBF, Status);
}

// A byte in the output buffer (the dummy QEMU's interface sets after each
// byte written, or one an earlier user left) is read away: a write over an
// unread byte is an error on a BMC.
static VOID KcsClearOutput(UINT8 Status) {
  if ((Status & IPMI_KCS_OBF) != 0) {
    IoRead8(IPMI_KCS_DATA_PORT);
  }
}

// Waits for IBF to clear, then for the interface to be in the state Want.
static EFI_STATUS KcsWaitState(IPMI_KCS_CONTEXT *Context, UINT8 Want, UINT8 *Status) {
  EFI_STATUS Result = KcsWaitInputEmpty(Context, Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  return KcsState(*Status) == Want ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Waits for the BMC to take the last write and clears OBF; Want is the
// state it must be in then.
static EFI_STATUS KcsTaken(IPMI_KCS_CONTEXT *Context, UINT8 Want) {
  UINT8 Status;
  EFI_STATUS Result = KcsWaitState(Context, Want, &Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  KcsClearOutput(Status);
  return EFI_SUCCESS;
}

// Waits for the BMC to offer a byte in the state Want, and reads it.
static EFI_STATUS KcsReadIn(IPMI_KCS_CONTEXT *Context, UINT8 Want, UINT8 *Byte) {
  UINT8 Status;
  EFI_STATUS Result = KcsWaitState(Context, Want, &Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  Result = KcsWaitOutputFull(Context, &Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  *Byte = IoRead8(IPMI_KCS_DATA_PORT);
  return EFI_SUCCESS;
}

// The host's error exit (IPMI 2.0, section 9): wait for IBF to clear,
// GET_STATUS/ABORT, a 00h data byte, the status code in the read state,
// READ, and the dummy byte in the idle state. TRUE when the interface is
// idle again. The abort is written even when IBF stayed set: a BMC that
// never answered a request leaves it only this way, and QEMU's interface
// takes the abort then.
static BOOLEAN KcsErrorExit(IPMI_KCS_CONTEXT *Context) {
  UINT8 Status;
  EFI_STATUS Result = KcsWaitInputEmpty(Context, &Status);
  if (Result == EFI_NOT_FOUND) {
    return FALSE;
  }
  if (!EFI_ERROR(Result)) {
    KcsClearOutput(Status);
  }
  IoWrite8(IPMI_KCS_COMMAND_PORT, IPMI_KCS_GET_STATUS_ABORT);
  if (EFI_ERROR(KcsWaitInputEmpty(Context, &Status))) {
    return FALSE;
  }
  KcsClearOutput(Status);
  IoWrite8(IPMI_KCS_DATA_PORT, 0x00);
  if (EFI_ERROR(KcsReadIn(Context, IPMI_KCS_STATE_READ, &Context->StatusCode))) {
    return FALSE;
  }
  Context->StatusCodeRead = TRUE;
  IoWrite8(IPMI_KCS_DATA_PORT, IPMI_KCS_READ);
  UINT8 Dummy;
  return !EFI_ERROR(KcsReadIn(Context, IPMI_KCS_STATE_IDLE, &Dummy));
}

static EFI_STATUS KcsWriteRequest(IPMI_KCS_CONTEXT *Context, const UINT8 *Request,
                                  UINTN RequestSize) {
  UINT8 Status;
  EFI_STATUS Result = KcsWaitInputEmpty(Context, &Status);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  KcsClearOutput(Status);
  IoWrite8(IPMI_KCS_COMMAND_PORT, IPMI_KCS_WRITE_START);
  Result = KcsTaken(Context, IPMI_KCS_STATE_WRITE);
  for (UINTN Index = 0; !EFI_ERROR(Result) && Index + 1 < RequestSize; Index++) {
    IoWrite8(IPMI_KCS_DATA_PORT, Request[Index]);
    Result = KcsTaken(Context, IPMI_KCS_STATE_WRITE);
  }
  if (EFI_ERROR(Result)) {
    return Result;
  }
  IoWrite8(IPMI_KCS_COMMAND_PORT, IPMI_KCS_WRITE_END);
  Result = KcsTaken(Context, IPMI_KCS_STATE_WRITE);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  IoWrite8(IPMI_KCS_DATA_PORT, Request[RequestSize - 1]);
  return EFI_SUCCESS;
}

// The BMC holds IBF until its response is ready, then offers it byte by
// byte in the read state; the idle state ends it with one dummy byte.
static EFI_STATUS KcsReadResponse(IPMI_KCS_CONTEXT *Context, UINT8 *Response,
                                  UINTN *ResponseSize) {
  UINTN Capacity = *ResponseSize;
  UINTN Received = 0;
  *ResponseSize = 0;
  // Each round reads one byte; the bound is the most a response can be
  // (the count of a KCS message fits a byte) plus the closing dummy.
  for (UINTN Round = 0; Round <= 0x100; Round++) {
    UINT8 Status;
    EFI_STATUS Result = KcsWaitInputEmpty(Context, &Status);
    if (EFI_ERROR(Result)) {
      return Result;
    }
    UINT8 State = KcsState(Status);
    if (State != IPMI_KCS_STATE_READ && State != IPMI_KCS_STATE_IDLE) {
      return EFI_DEVICE_ERROR;
    }
    Result = KcsWaitOutputFull(Context, &Status);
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

EFI_STATUS EFIAPI IpmiKcsSubmit(IPMI_KCS_CONTEXT *Context, const UINT8 *Request,
                                UINTN RequestSize, UINT8 *Response, UINTN *ResponseSize) {
  if (Context == nullptr || Request == nullptr || RequestSize < 2 || Response == nullptr ||
      ResponseSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Capacity = *ResponseSize;
  EFI_STATUS Result = EFI_TIMEOUT;
  for (UINTN Try = 0; Try < IPMI_KCS_TRIES; Try++) {
    *ResponseSize = Capacity;
    Result = KcsWriteRequest(Context, Request, RequestSize);
    if (!EFI_ERROR(Result)) {
      Result = KcsReadResponse(Context, Response, ResponseSize);
    }
    if (Result != EFI_TIMEOUT && Result != EFI_DEVICE_ERROR) {
      return Result;
    }
    *ResponseSize = 0;
    // A try again needs the interface idle, and time to wait in.
    if (!KcsErrorExit(Context) || Context->MicrosecondsLeft < IPMI_KCS_POLL_INTERVAL_US) {
      break;
    }
  }
  return Result;
}
