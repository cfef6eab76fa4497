#include "IpmiBootOptions.h"

#include <CmosReset.h>
#include <Library/DebugLib.h>
#include <Library/StatusText.h>
#include <Library/UefiBootServicesTableLib.h>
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
#define IPMI_REQUEST_HEADER_SIZE 2

// Get System Boot Options: request [selector, set, block]; response data
// [parameter version, invalid/locked | selector, the parameter's data].
#define BOOT_OPTIONS_GET_REQUEST_SIZE (IPMI_REQUEST_HEADER_SIZE + 3)
#define BOOT_OPTIONS_GET_HEADER_SIZE 2
#define BOOT_OPTIONS_PARAMETER_BYTE (IPMI_RESPONSE_HEADER_SIZE + 1)
#define BOOT_FLAGS_REPLY_SIZE (IPMI_RESPONSE_HEADER_SIZE + BOOT_OPTIONS_GET_HEADER_SIZE + BOOT_FLAGS_SIZE)
#define BOOT_INFO_REPLY_SIZE \
  (IPMI_RESPONSE_HEADER_SIZE + BOOT_OPTIONS_GET_HEADER_SIZE + BOOT_INFO_ACK_SIZE)
// Set System Boot Options: request [selector, the parameter's data]; the
// response is the completion code alone.
#define BOOT_OPTIONS_SET_REQUEST_MAX (IPMI_REQUEST_HEADER_SIZE + 1 + BOOT_FLAGS_SIZE)

static_assert(BOOT_FLAGS_REPLY_SIZE == 10, "Get of parameter 5: 3 + 2 + 5 bytes");
static_assert(BOOT_INFO_REPLY_SIZE == 7, "Get of parameter 4: 3 + 2 + 2 bytes");
static_assert(BOOT_FLAGS_REPLY_SIZE < sizeof(((BOOT_OPTIONS_RESULT *)nullptr)->Reply),
              "a reply one byte longer than parameter 5's still fits the kept reply");
static_assert(BOOT_INFO_ACK_SIZE <= BOOT_FLAGS_SIZE, "a Set request holds either parameter");
static_assert(BOOT_OPTIONS_BUSY_WAIT_US <= BOOT_OPTIONS_TIME_US, "at least one retry fits");

// What went wrong with a reply, as the line names it.
static const CHAR8 mWrongNetFn[] = "wrong network function";
static const CHAR8 mWrongCommand[] = "wrong command";
static const CHAR8 mWrongLength[] = "wrong length";
static const CHAR8 mWrongParameter[] = "wrong parameter";

static BOOLEAN IsTemporary(UINT8 CompletionCode) {
  return CompletionCode == IPMI_COMPLETION_NODE_BUSY ||
         CompletionCode == IPMI_COMPLETION_INITIALIZING;
}

// One request to the BMC, sent again after a temporary completion code
// while the component has time. TRUE for a reply of exactly ReplySize bytes
// that answers it (network function, command) with completion code 0, in
// Result->Reply; otherwise Result names the step and what was wrong.
static BOOLEAN BootOptionsTransact(BOOT_OPTIONS_RESULT *Result, IPMI_KCS_CONTEXT *Kcs,
                                   UINT8 Parameter, const UINT8 *Request, UINTN RequestSize,
                                   UINTN ReplySize) {
  const UINT8 *Reply = Result->Reply;
  Result->Step = Parameter;
  Result->StepCommand = Request[1];
  Result->Tries = 0;
  for (;;) {
    UINTN Received = sizeof(Result->Reply);
    Kcs->StatusCodeRead = FALSE;
    EFI_STATUS Status = IpmiKcsSubmit(Kcs, Request, RequestSize, Result->Reply, &Received);
    Result->Tries++;
    Result->Status = Status;
    Result->ReplySize = Received;
    Result->Fault = nullptr;
    Result->KcsStatusCodeRead = Kcs->StatusCodeRead;
    Result->KcsStatusCode = Kcs->StatusCode;
    if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
      return FALSE;
    }
    Result->Status = EFI_SUCCESS;
    if (Received < IPMI_REQUEST_HEADER_SIZE ||
        IPMI_NETFN_OF(Reply[0]) != IPMI_RESPONSE_NETFN(IPMI_NETFN_OF(Request[0]))) {
      Result->Fault = mWrongNetFn;
    } else if (Reply[1] != Request[1]) {
      Result->Fault = mWrongCommand;
    } else if (Received < IPMI_RESPONSE_HEADER_SIZE) {
      Result->Fault = mWrongLength;  // no completion code
    } else {
      Result->CompletionCode = Reply[2];
      if (Reply[2] != IPMI_COMPLETION_OK) {
        if (IsTemporary(Reply[2]) && Kcs->MicrosecondsLeft >= BOOT_OPTIONS_BUSY_WAIT_US) {
          Kcs->MicrosecondsLeft -= BOOT_OPTIONS_BUSY_WAIT_US;
          gBS->Stall(BOOT_OPTIONS_BUSY_WAIT_US);
          continue;
        }
        return FALSE;  // an error answer carries no data to check
      }
      if (Status == EFI_BUFFER_TOO_SMALL || Received != ReplySize) {
        Result->Fault = mWrongLength;
      }
    }
    if (Result->Fault != nullptr) {
      return FALSE;
    }
    Result->Step = 0;
    return TRUE;
  }
}

// Get System Boot Options for Parameter: its data (DataSize bytes) from the
// reply, and *Invalid from its parameter byte.
static BOOLEAN GetBootOption(BOOT_OPTIONS_RESULT *Result, IPMI_KCS_CONTEXT *Kcs, UINT8 Parameter,
                             UINT8 *Data, UINTN DataSize, BOOLEAN *Invalid) {
  const UINT8 Request[] = {IPMI_NETFN_LUN(IPMI_NETFN_CHASSIS), IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS,
                           Parameter, 0x00 /* set */, 0x00 /* block */};
  static_assert(sizeof(Request) == BOOT_OPTIONS_GET_REQUEST_SIZE, "Get request layout");
  UINTN ReplySize = IPMI_RESPONSE_HEADER_SIZE + BOOT_OPTIONS_GET_HEADER_SIZE + DataSize;
  if (!BootOptionsTransact(Result, Kcs, Parameter, Request, sizeof(Request), ReplySize)) {
    return FALSE;
  }
  UINT8 ParameterByte = Result->Reply[BOOT_OPTIONS_PARAMETER_BYTE];
  if ((ParameterByte & BOOT_OPTION_SELECTOR_MASK) != Parameter) {
    Result->Step = Parameter;
    Result->StepCommand = IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS;
    Result->Fault = mWrongParameter;
    return FALSE;
  }
  *Invalid = (ParameterByte & BOOT_OPTION_PARAMETER_INVALID) != 0;
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Data[Index] = Result->Reply[ReplySize - DataSize + Index];
  }
  return TRUE;
}

static BOOLEAN SetBootOption(BOOT_OPTIONS_RESULT *Result, IPMI_KCS_CONTEXT *Kcs, UINT8 Parameter,
                             const UINT8 *Data, UINTN DataSize) {
  UINT8 Request[BOOT_OPTIONS_SET_REQUEST_MAX] = {IPMI_NETFN_LUN(IPMI_NETFN_CHASSIS),
                                                 IPMI_CMD_SET_SYSTEM_BOOT_OPTIONS, Parameter};
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Request[IPMI_REQUEST_HEADER_SIZE + 1 + Index] = Data[Index];
  }
  return BootOptionsTransact(Result, Kcs, Parameter, Request,
                             IPMI_REQUEST_HEADER_SIZE + 1 + DataSize, IPMI_RESPONSE_HEADER_SIZE);
}

typedef enum { AcknowledgeRead, AcknowledgeUnsupported, AcknowledgeFailed } ACKNOWLEDGE_READ;

// Parameter 4. A BMC that answers it with a completion code other than 0
// (and not a temporary one, still there when the time ran out) does not
// keep it: that is no failure.
static ACKNOWLEDGE_READ GetBootInfoAcknowledge(BOOT_OPTIONS_RESULT *Result,
                                               IPMI_KCS_CONTEXT *Kcs) {
  BOOLEAN Invalid;
  if (GetBootOption(Result, Kcs, BOOT_OPTION_INFO_ACKNOWLEDGE, Result->Acknowledge,
                    BOOT_INFO_ACK_SIZE, &Invalid)) {
    Result->AcknowledgeSupported = TRUE;
    return AcknowledgeRead;
  }
  if (Result->Status == EFI_SUCCESS && Result->Fault == nullptr &&
      !IsTemporary(Result->CompletionCode)) {
    Result->AcknowledgeCompletionCode = Result->CompletionCode;
    return AcknowledgeUnsupported;
  }
  return AcknowledgeFailed;
}

// The request is taken: the flags go back without valid and CMOS clear,
// the rest as read (a persistent request's are left as they are), and
// BIOS/POST says it handled the boot info where the BMC keeps parameter 4.
// Every write is tried; the first failure is the one reported.
static BOOLEAN AcknowledgeClear(BOOT_OPTIONS_RESULT *Result, IPMI_KCS_CONTEXT *Kcs) {
  BOOLEAN FlagsWritten = TRUE;
  if ((Result->Flags[0] & BOOT_FLAGS_PERSISTENT) == 0) {
    UINT8 Flags[BOOT_FLAGS_SIZE];
    for (UINTN Index = 0; Index < BOOT_FLAGS_SIZE; Index++) {
      Flags[Index] = Result->Flags[Index];
    }
    Flags[0] &= (UINT8)~BOOT_FLAGS_VALID;
    Flags[1] &= (UINT8)~BOOT_FLAGS_CMOS_CLEAR;
    FlagsWritten = SetBootOption(Result, Kcs, BOOT_OPTION_BOOT_FLAGS, Flags, sizeof(Flags));
  }
  if (!Result->AcknowledgeSupported) {
    return FlagsWritten;
  }
  BOOT_OPTIONS_RESULT FlagsFailure = *Result;
  const UINT8 Acknowledge[] = {BOOT_INFO_ACK_BIOS_POST /* write mask */, 0x00 /* handled */};
  static_assert(sizeof(Acknowledge) == BOOT_INFO_ACK_SIZE, "parameter 4 layout");
  BOOLEAN Acknowledged =
      SetBootOption(Result, Kcs, BOOT_OPTION_INFO_ACKNOWLEDGE, Acknowledge, sizeof(Acknowledge));
  if (!FlagsWritten) {
    *Result = FlagsFailure;
  }
  return FlagsWritten && Acknowledged;
}

VOID EFIAPI IpmiBootOptionsRun(BOOT_OPTIONS_RESULT *Result) {
  *Result = {};
  Result->Outcome = BootOptionsNoAnswer;
  IPMI_KCS_CONTEXT Kcs = {};
  Kcs.MicrosecondsLeft = BOOT_OPTIONS_TIME_US;
  BOOLEAN Locked;
  if (!GetBootOption(Result, &Kcs, BOOT_OPTION_BOOT_FLAGS, Result->Flags, BOOT_FLAGS_SIZE,
                     &Locked)) {
    DEBUG((DEBUG_ERROR, "%a: no boot flags from the BMC: %r, completion code %02X\n", __func__,
           Result->Status, (UINTN)Result->CompletionCode));
    return;
  }
  DEBUG((DEBUG_INFO, "%a: boot flags %02X %02X %02X %02X %02X\n", __func__,
         (UINTN)Result->Flags[0], (UINTN)Result->Flags[1], (UINTN)Result->Flags[2],
         (UINTN)Result->Flags[3], (UINTN)Result->Flags[4]));
  // Marked invalid or locked: the data is not the BMC's word now.
  if (Locked) {
    Result->Outcome = BootOptionsFlagsLocked;
    return;
  }
  if ((Result->Flags[0] & BOOT_FLAGS_VALID) == 0 ||
      (Result->Flags[1] & BOOT_FLAGS_CMOS_CLEAR) == 0) {
    Result->Outcome = BootOptionsNoRequest;
    return;
  }

  // The BIOS/POST bit of parameter 4 says whether the flags are still for
  // this firmware: 0 once it has handled them (so a persistent request is
  // taken once per arming), or when the initiator says to ignore them.
  // A BMC without parameter 4 cannot say: a one-time request is taken, as
  // the valid bit written back to 0 keeps it to one boot; a persistent one
  // is not, as nothing would keep it from clearing CMOS at every boot.
  switch (GetBootInfoAcknowledge(Result, &Kcs)) {
    case AcknowledgeFailed:
      return;  // no answer
    case AcknowledgeRead:
      if ((Result->Acknowledge[1] & BOOT_INFO_ACK_BIOS_POST) == 0) {
        Result->Outcome = BootOptionsClearIgnored;
        return;
      }
      break;
    case AcknowledgeUnsupported:
      if ((Result->Flags[0] & BOOT_FLAGS_PERSISTENT) != 0) {
        Result->Outcome = BootOptionsClearIgnored;
        return;
      }
      break;
  }
  Result->Step = 0;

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
  if (!AcknowledgeClear(Result, &Kcs)) {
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
    if (Result->Tries > 1) {
      Append(Line, " after %d tries", Result->Tries);
    }
  } else {
    Append(Line, "%a: ", Result->Fault);
    AppendBytes(Line, Result->Reply, Result->ReplySize);
  }
  if (EFI_ERROR(Result->Status) && Result->KcsStatusCodeRead) {
    Append(Line, " (status code %02X)", (UINTN)Result->KcsStatusCode);
  }
}

UINTN EFIAPI IpmiBootOptionsOutcomeLine(const BOOT_OPTIONS_RESULT *Result, CHAR8 *Buffer,
                                        UINTN BufferSize) {
  LINE Line = {Buffer, BufferSize, 0};
  if (BufferSize == 0) {
    return 0;
  }
  Buffer[0] = '\0';
  BOOLEAN Persistent = (Result->Flags[0] & BOOT_FLAGS_PERSISTENT) != 0;
  switch (Result->Outcome) {
    case BootOptionsNoAnswer:
      Append(&Line, "no answer: ");
      AppendStep(&Line, Result);
      break;
    case BootOptionsNoRequest:
      Append(&Line, "no request: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      break;
    case BootOptionsFlagsLocked:
      Append(&Line, "flags locked: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      Append(&Line, "; parameter 5 marked invalid or locked");
      break;
    case BootOptionsClearIgnored:
      Append(&Line, "clear ignored: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      if (Result->AcknowledgeSupported) {
        Append(&Line, "; boot info acknowledge ");
        AppendBytes(&Line, Result->Acknowledge, BOOT_INFO_ACK_SIZE);
        Append(&Line, ": the BIOS/POST bit is 0");
      } else {
        Append(&Line, "; persistent, and no boot info acknowledge (completion code %02X)",
               (UINTN)Result->AcknowledgeCompletionCode);
      }
      break;
    case BootOptionsClearAcknowledged:
      Append(&Line, "clear acknowledged: boot flags ");
      AppendBytes(&Line, Result->Flags, BOOT_FLAGS_SIZE);
      if (Persistent) {
        Append(&Line, "; persistent: flags left set");
      }
      if (!Result->AcknowledgeSupported) {
        Append(&Line, "; no boot info acknowledge (completion code %02X)",
               (UINTN)Result->AcknowledgeCompletionCode);
      }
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
