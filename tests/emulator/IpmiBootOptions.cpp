#include "IpmiBootOptions.h"

#include <CmosReset.h>
#include <Library/DebugLib.h>
#include <Library/StatusText.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "IpmiKcs.h"

// CmosResetDriver reads it in this boot; volatile, so the request ends with
// the boot that read it.
static CHAR16 mIpmiCmosClearVariableName[] = u"IpmiCmosClear";
#define IPMI_CMOS_CLEAR_ATTRIBUTES (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
#define IPMI_CMOS_CLEAR_REQUESTED 0x01

// Request: NetFn/LUN, command, data. Response: NetFn/LUN, command,
// completion code, data. The network function sits in bits 7..2, the LUN
// (always 0 here) in 1..0; a response's is the request's plus one.
#define IPMI_NETFN_LUN(NetFn) ((UINT8)((NetFn) << 2))
#define IPMI_NETFN_OF(NetFnLun) ((UINT8)((NetFnLun) >> 2))
#define IPMI_RESPONSE_NETFN(NetFn) ((UINT8)((NetFn) | 1))
#define IPMI_RESPONSE_HEADER_SIZE 3

// Get System Boot Options' data: parameter version, then the selector
// (bit 7: locked), then the parameter's own data.
#define BOOT_OPTIONS_GET_HEADER_SIZE 2
#define BOOT_FLAGS_REPLY_SIZE (IPMI_RESPONSE_HEADER_SIZE + BOOT_OPTIONS_GET_HEADER_SIZE + BOOT_FLAGS_SIZE)

// What went wrong with a reply, as the line names it.
static const CHAR8 mWrongNetFn[] = "wrong network function";
static const CHAR8 mWrongCommand[] = "wrong command";
static const CHAR8 mWrongLength[] = "wrong length";
static const CHAR8 mWrongParameter[] = "wrong parameter";

// One request to the BMC. TRUE for a reply of exactly ReplySize bytes that
// answers it (network function, command) with completion code 0, in
// Result->Reply; otherwise Result names the step and what was wrong.
static BOOLEAN BootOptionsTransact(BOOT_OPTIONS_RESULT *Result, UINT8 Parameter,
                                   const UINT8 *Request, UINTN RequestSize, UINTN ReplySize) {
  const UINT8 *Reply = Result->Reply;
  UINTN Received = sizeof(Result->Reply);
  EFI_STATUS Status = IpmiKcsSubmit(Request, RequestSize, Result->Reply, &Received);
  Result->Step = Parameter;
  Result->StepCommand = Request[1];
  Result->Status = Status;
  Result->ReplySize = Received;
  Result->Fault = nullptr;
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  Result->Status = EFI_SUCCESS;
  if (Received >= IPMI_RESPONSE_HEADER_SIZE) {
    Result->CompletionCode = Reply[2];
  }
  if (Received < 2 || IPMI_NETFN_OF(Reply[0]) != IPMI_RESPONSE_NETFN(IPMI_NETFN_OF(Request[0]))) {
    Result->Fault = mWrongNetFn;
  } else if (Reply[1] != Request[1]) {
    Result->Fault = mWrongCommand;
  } else if (Received < IPMI_RESPONSE_HEADER_SIZE) {
    Result->Fault = mWrongLength;
  } else if (Reply[2] != IPMI_COMPLETION_OK) {
    return FALSE;  // an error answer carries no data to check
  } else if (Status == EFI_BUFFER_TOO_SMALL || Received != ReplySize) {
    Result->Fault = mWrongLength;
  }
  if (Result->Fault != nullptr) {
    return FALSE;
  }
  Result->Step = 0;
  return TRUE;
}

static BOOLEAN GetBootFlags(BOOT_OPTIONS_RESULT *Result) {
  const UINT8 Request[] = {IPMI_NETFN_LUN(IPMI_NETFN_CHASSIS), IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS,
                           BOOT_OPTION_BOOT_FLAGS, 0x00 /* set */, 0x00 /* block */};
  if (!BootOptionsTransact(Result, BOOT_OPTION_BOOT_FLAGS, Request, sizeof(Request),
                           BOOT_FLAGS_REPLY_SIZE)) {
    return FALSE;
  }
  const UINT8 *Reply = Result->Reply;
  if ((Reply[IPMI_RESPONSE_HEADER_SIZE + 1] & BOOT_OPTION_SELECTOR_MASK) != BOOT_OPTION_BOOT_FLAGS) {
    Result->Step = BOOT_OPTION_BOOT_FLAGS;
    Result->StepCommand = IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS;
    Result->Fault = mWrongParameter;
    return FALSE;
  }
  for (UINTN Index = 0; Index < BOOT_FLAGS_SIZE; Index++) {
    Result->Flags[Index] = Reply[BOOT_FLAGS_REPLY_SIZE - BOOT_FLAGS_SIZE + Index];
  }
  return TRUE;
}

static BOOLEAN SetBootOption(BOOT_OPTIONS_RESULT *Result, UINT8 Parameter, const UINT8 *Data,
                             UINTN DataSize) {
  UINT8 Request[3 + BOOT_FLAGS_SIZE] = {IPMI_NETFN_LUN(IPMI_NETFN_CHASSIS),
                                        IPMI_CMD_SET_SYSTEM_BOOT_OPTIONS, Parameter};
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Request[3 + Index] = Data[Index];
  }
  return BootOptionsTransact(Result, Parameter, Request, 3 + DataSize, IPMI_RESPONSE_HEADER_SIZE);
}

// The request is taken: the flags go back without valid and CMOS clear
// (the rest as read), and BIOS/POST says it handled the boot info. Both are
// tried; the first failure is the one reported.
static BOOLEAN AcknowledgeClear(BOOT_OPTIONS_RESULT *Result) {
  UINT8 Flags[BOOT_FLAGS_SIZE];
  for (UINTN Index = 0; Index < BOOT_FLAGS_SIZE; Index++) {
    Flags[Index] = Result->Flags[Index];
  }
  Flags[0] &= (UINT8)~BOOT_FLAGS_VALID;
  Flags[1] &= (UINT8)~BOOT_FLAGS_CMOS_CLEAR;
  BOOLEAN FlagsWritten = SetBootOption(Result, BOOT_OPTION_BOOT_FLAGS, Flags, sizeof(Flags));
  BOOT_OPTIONS_RESULT FlagsFailure = *Result;

  const UINT8 Acknowledge[] = {BOOT_INFO_ACK_BIOS_POST /* write mask */, 0x00 /* handled */};
  BOOLEAN Acknowledged =
      SetBootOption(Result, BOOT_OPTION_INFO_ACKNOWLEDGE, Acknowledge, sizeof(Acknowledge));
  if (!FlagsWritten) {
    *Result = FlagsFailure;
  }
  return FlagsWritten && Acknowledged;
}

VOID EFIAPI IpmiBootOptionsRun(BOOT_OPTIONS_RESULT *Result) {
  *Result = {};
  Result->Outcome = BootOptionsNoAnswer;
  if (!GetBootFlags(Result)) {
    DEBUG((DEBUG_ERROR, "%a: no boot flags from the BMC: %r, completion code %02X\n", __func__,
           Result->Status, (UINTN)Result->CompletionCode));
    return;
  }
  DEBUG((DEBUG_INFO, "%a: boot flags %02X %02X %02X %02X %02X\n", __func__,
         (UINTN)Result->Flags[0], (UINTN)Result->Flags[1], (UINTN)Result->Flags[2],
         (UINTN)Result->Flags[3], (UINTN)Result->Flags[4]));
  if ((Result->Flags[0] & BOOT_FLAGS_VALID) == 0 ||
      (Result->Flags[1] & BOOT_FLAGS_CMOS_CLEAR) == 0) {
    Result->Outcome = BootOptionsNoRequest;
    return;
  }

  UINT8 Request = IPMI_CMOS_CLEAR_REQUESTED;
  EFI_STATUS Status = gRT->SetVariable(mIpmiCmosClearVariableName, &gIpmiCmosClearVariableGuid,
                                       IPMI_CMOS_CLEAR_ATTRIBUTES, sizeof(Request), &Request);
  if (EFI_ERROR(Status)) {
    // Not acknowledged: the BMC keeps asking, and the next boot tries again.
    DEBUG((DEBUG_ERROR, "%a: IpmiCmosClear not set: %r\n", __func__, Status));
    Result->Outcome = BootOptionsClearNotTaken;
    Result->Status = Status;
    return;
  }
  if (!AcknowledgeClear(Result)) {
    DEBUG((DEBUG_ERROR, "%a: clear not acknowledged: %r, completion code %02X\n", __func__,
           Result->Status, (UINTN)Result->CompletionCode));
    Result->Outcome = BootOptionsClearNotAcknowledged;
    return;
  }
  Result->Outcome = BootOptionsClearAcknowledged;
}

// --- The one-line report ---

typedef struct {
  CHAR8 *Buffer;
  UINTN Size;
  UINTN Length;
} LINE;

static VOID EFIAPI Append(LINE *Line, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  Line->Length += AsciiVSPrintWithStatusNames(Line->Buffer + Line->Length, Line->Size - Line->Length,
                                              Format, Marker);
  VA_END(Marker);
}

static VOID AppendBytes(LINE *Line, const UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Append(Line, Index == 0 ? "%02X" : " %02X", (UINTN)Bytes[Index]);
  }
}

static VOID AppendStep(LINE *Line, const BOOT_OPTIONS_RESULT *Result) {
  Append(Line, "%a System Boot Options %d: ",
         Result->StepCommand == IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS ? "Get" : "Set",
         (UINTN)Result->Step);
  if (Result->Status == EFI_NOT_FOUND) {
    Append(Line, "no KCS interface (status reads FF)");
  } else if (Result->Status == EFI_TIMEOUT) {
    Append(Line, "no reply in time, KCS aborted");
  } else if (Result->Status == EFI_DEVICE_ERROR) {
    Append(Line, "KCS error state, aborted");
  } else if (EFI_ERROR(Result->Status)) {
    Append(Line, "KCS %r", Result->Status);
  } else if (Result->Fault == nullptr) {
    Append(Line, "completion code %02X", (UINTN)Result->CompletionCode);
  } else {
    Append(Line, "%a: ", Result->Fault);
    AppendBytes(Line, Result->Reply, Result->ReplySize);
  }
}

UINTN EFIAPI IpmiBootOptionsOutcomeLine(const BOOT_OPTIONS_RESULT *Result, CHAR8 *Buffer,
                                        UINTN BufferSize) {
  LINE Line = {Buffer, BufferSize, 0};
  if (BufferSize == 0) {
    return 0;
  }
  Buffer[0] = '\0';
  switch (Result->Outcome) {
    case BootOptionsNoAnswer:
      Append(&Line, "no answer: ");
      AppendStep(&Line, Result);
      break;
    case BootOptionsNoRequest:
      Append(&Line, "no request: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      break;
    case BootOptionsClearAcknowledged:
      Append(&Line, "clear acknowledged: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      break;
    case BootOptionsClearNotAcknowledged:
      Append(&Line, "clear not acknowledged: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      Append(&Line, "; ");
      AppendStep(&Line, Result);
      break;
    case BootOptionsClearNotTaken:
      Append(&Line, "clear not taken: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      Append(&Line, "; IpmiCmosClear: %r", Result->Status);
      break;
  }
  Append(&Line, "\n");
  return Line.Length;
}
