// The board's boot-options component: at power-on it asks the BMC for the
// boot flags (Get System Boot Options, parameter 5) and, when the operator
// asked for a CMOS clear (ipmitool chassis bootdev none clear-cmos=yes) and
// the boot info acknowledge (parameter 4) still asks BIOS/POST to handle
// it, passes the request to CmosResetDriver in the volatile variable
// "IpmiCmosClear" and tells the BMC it was taken: the flags written back
// without the valid and CMOS-clear bits (a persistent request's left as
// they are), and the BIOS/POST bit of the boot info acknowledge cleared.
// Anything else is no request, and the boot goes on.
#pragma once

#include <Uefi.h>

// IPMI 2.0: chassis network function, System Boot Options commands.
#define IPMI_NETFN_CHASSIS 0x00
#define IPMI_CMD_SET_SYSTEM_BOOT_OPTIONS 0x08
#define IPMI_CMD_GET_SYSTEM_BOOT_OPTIONS 0x09
#define IPMI_COMPLETION_OK 0x00
// Temporary completion codes: the request is sent again.
#define IPMI_COMPLETION_NODE_BUSY 0xC0
#define IPMI_COMPLETION_INITIALIZING 0xD2  // BMC initialization in progress

#define BOOT_OPTION_INFO_ACKNOWLEDGE 4
#define BOOT_OPTION_BOOT_FLAGS 5
// The parameter byte of a Get response: bit 7 marks the parameter invalid
// or locked, 6..0 the selector.
#define BOOT_OPTION_PARAMETER_INVALID 0x80
#define BOOT_OPTION_SELECTOR_MASK 0x7F

#define BOOT_FLAGS_SIZE 5
#define BOOT_FLAGS_VALID 0x80       // data 1, bit 7
#define BOOT_FLAGS_PERSISTENT 0x40  // data 1, bit 6: for every boot until cleared
#define BOOT_FLAGS_CMOS_CLEAR 0x80  // data 2, bit 7
// Boot info acknowledge: data 1 is the mask of bits written, data 2 a bit
// per party, which the boot initiator sets with its request and the party
// writes to 0 once it has handled the boot info.
#define BOOT_INFO_ACK_SIZE 2
#define BOOT_INFO_ACK_BIOS_POST 0x01

// The component's time: every KCS wait and every wait before a request is
// sent again after a temporary completion code draws on it. With the polls'
// own port reads, the component's whole run stays within about this.
#define BOOT_OPTIONS_TIME_US 3000000
#define BOOT_OPTIONS_BUSY_WAIT_US 100000  // before a request is sent again

typedef enum {
  BootOptionsNoAnswer,              // no usable answer to a Get: no request
  BootOptionsNoRequest,             // the flags ask for no clear
  BootOptionsFlagsLocked,           // parameter 5 marked invalid/locked: not acted on
  BootOptionsClearIgnored,          // a clear asked, but not for BIOS/POST now
  BootOptionsClearAcknowledged,     // variable set, every write back taken
  BootOptionsClearNotAcknowledged,  // variable set, a write back failed
  BootOptionsClearNotTaken,         // SetVariable failed: nothing written back
} BOOT_OPTIONS_OUTCOME;

// What happened, for the one-line report.
typedef struct {
  BOOT_OPTIONS_OUTCOME Outcome;
  UINT8 Step;               // the failing transaction: 0 none, else the parameter
  UINT8 StepCommand;        // its command
  EFI_STATUS Status;        // the KCS transfer's or SetVariable's status
  UINT8 CompletionCode;     // when the transfer succeeded
  UINTN Tries;              // of the failing transaction, temporary answers included
  BOOLEAN KcsStatusCodeRead;  // the KCS error exit read the interface's status code
  UINT8 KcsStatusCode;
  const CHAR8 *Fault;       // what was wrong with a reply that came back
  UINTN ReplySize;          // the last reply as received (at most 16 bytes kept)
  UINT8 Reply[16];
  UINT8 Flags[BOOT_FLAGS_SIZE];  // the boot flags read
  // Parameter 4, when the flags asked for a clear: read (data 1, data 2),
  // or not supported (its completion code).
  BOOLEAN AcknowledgeSupported;
  UINT8 Acknowledge[BOOT_INFO_ACK_SIZE];
  UINT8 AcknowledgeCompletionCode;
} BOOT_OPTIONS_RESULT;

// Does the whole job once; needs gBS (Stall) and gRT (SetVariable).
VOID EFIAPI IpmiBootOptionsRun(BOOT_OPTIONS_RESULT *Result);

// The longest line IpmiBootOptionsOutcomeLine writes, its newline and NUL
// included.
#define BOOT_OPTIONS_LINE_SIZE 192

// The outcome as one line ending in a newline, e.g.
//   "no answer: Get System Boot Options 5: completion code D2 after 31 tries\n"
//   "no request: boot flags 80 00 00 00 00\n"
//   "clear acknowledged: boot flags 80 80 00 00 00\n"
// The text before the first ':' is the outcome's name. Returns the length.
UINTN EFIAPI IpmiBootOptionsOutcomeLine(const BOOT_OPTIONS_RESULT *Result, CHAR8 *Buffer,
                                        UINTN BufferSize);
