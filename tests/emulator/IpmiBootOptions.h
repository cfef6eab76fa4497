// The board's boot-options component: at power-on it asks the BMC for the
// boot flags (Get System Boot Options, parameter 5) and, when the operator
// asked for a CMOS clear (ipmitool chassis bootdev none clear-cmos=yes),
// passes the request to CmosResetDriver in the volatile variable
// "IpmiCmosClear" and tells the BMC it was taken: the flags written back
// without the valid and CMOS-clear bits, and the BIOS/POST bit of the boot
// info acknowledge cleared. Anything else is no request, and the boot goes
// on.
#pragma once

#include <Uefi.h>

// IPMI 2.0: chassis network function, System Boot Options commands.
#define IPMI_NETFN_CHASSIS 0x00
#define IPMI_CMD_SET_SYSTEM_BOOT_OPTIONS 0x08
#define IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS 0x09
#define IPMI_COMPLETION_OK 0x00

#define BOOT_OPTION_INFO_ACKNOWLEDGE 4
#define BOOT_OPTION_BOOT_FLAGS 5
#define BOOT_OPTION_SELECTOR_MASK 0x7F  // bit 7 of the selector: parameter locked

#define BOOT_FLAGS_SIZE 5
#define BOOT_FLAGS_VALID 0x80       // data 1, bit 7
#define BOOT_FLAGS_CMOS_CLEAR 0x80  // data 2, bit 7
// Boot info acknowledge, data 2: a party clears its bit once it has
// handled the boot info; data 1 is the mask of bits written.
#define BOOT_INFO_ACK_BIOS_POST 0x01

typedef enum {
  BootOptionsNoAnswer,            // no usable answer to the Get: no request
  BootOptionsNoRequest,           // the flags ask for no clear
  BootOptionsClearAcknowledged,   // variable set, both writes back taken
  BootOptionsClearNotAcknowledged,  // variable set, a write back failed
  BootOptionsClearNotTaken,       // SetVariable failed: nothing written back
} BOOT_OPTIONS_OUTCOME;

// What happened, for the one-line report.
typedef struct {
  BOOT_OPTIONS_OUTCOME Outcome;
  UINT8 Step;               // the failing transaction: 0 none, else the parameter
  UINT8 StepCommand;        // its command
  EFI_STATUS Status;        // the KCS transfer's or SetVariable's status
  UINT8 CompletionCode;     // when the transfer succeeded
  const CHAR8 *Fault;       // what was wrong with a reply that came back
  UINTN ReplySize;          // the last reply as received (at most 16 bytes kept)
  UINT8 Reply[16];
  UINT8 Flags[BOOT_FLAGS_SIZE];  // the boot flags read
} BOOT_OPTIONS_RESULT;

// Does the whole job once; needs gBS (Stall) and gRT (SetVariable).
VOID EFIAPI IpmiBootOptionsRun(BOOT_OPTIONS_RESULT *Result);

// The outcome as one line ending in a newline, e.g.
//   "no answer: Get System Boot Options 5: completion code D2\n"
//   "no request: boot flags 80 00 00 00 00\n"
//   "clear acknowledged: boot flags 80 80 00 00 00\n"
// The text before the first ':' is the outcome's name. Returns the length.
UINTN EFIAPI IpmiBootOptionsOutcomeLine(const BOOT_OPTIONS_RESULT *Result, CHAR8 *Buffer,
                                        UINTN BufferSize);
