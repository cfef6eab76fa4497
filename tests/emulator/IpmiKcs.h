// The BMC's KCS system interface (IPMI 2.0, section 9): one request out,
// one response in, by polling, every wait bounded.
//
// The board wires it at the usual I/O pair: data at 0xCA2, status (read)
// and command (write) at 0xCA3.
#pragma once

#include <Uefi.h>

#define IPMI_KCS_DATA_PORT 0xCA2
#define IPMI_KCS_STATUS_PORT 0xCA3   // read: status register
#define IPMI_KCS_COMMAND_PORT 0xCA3  // write: command register

// Status register, high bit first.
#define IPMI_KCS_STATE_MASK 0xC0  // 7..6: S1 S0
#define IPMI_KCS_STATE_SHIFT 6
#define IPMI_KCS_IBF 0x02  // 1: input buffer full, the BMC has not taken the last byte
#define IPMI_KCS_OBF 0x01  // 0: output buffer full, a byte for the host

#define IPMI_KCS_STATE_IDLE 0
#define IPMI_KCS_STATE_READ 1
#define IPMI_KCS_STATE_WRITE 2
#define IPMI_KCS_STATE_ERROR 3

// Control codes.
#define IPMI_KCS_GET_STATUS_ABORT 0x60  // to the command register
#define IPMI_KCS_WRITE_START 0x61       // to the command register
#define IPMI_KCS_WRITE_END 0x62         // to the command register
#define IPMI_KCS_READ 0x68              // to the data register

// A wait polls the status register up to IPMI_KCS_POLL_LIMIT times with a
// stall of IPMI_KCS_POLL_INTERVAL_US between polls: one second at most. A
// BMC that answers is seen at the first poll of each wait but the one for
// its response, a few milliseconds away.
#define IPMI_KCS_POLL_LIMIT 20000
#define IPMI_KCS_POLL_INTERVAL_US 50
// A transfer that fails takes the error exit (GET_STATUS/ABORT) and, when
// that leaves the interface idle, is tried again: this many tries in all.
#define IPMI_KCS_TRIES 3

// The caller's time for its transfers: every stall draws on
// MicrosecondsLeft, and a wait that finds it spent ends at once with
// EFI_TIMEOUT, so the transfers under one context stall for no longer than
// it held. StatusCode is what the last error exit read from the interface
// (IPMI 2.0, KCS status codes), valid when StatusCodeRead is TRUE.
typedef struct {
  UINT64 MicrosecondsLeft;
  BOOLEAN StatusCodeRead;
  UINT8 StatusCode;
} IPMI_KCS_CONTEXT;

// Sends Request (NetFn/LUN, command, data) and reads the response
// (NetFn/LUN, command, completion code, data) into Response; *ResponseSize
// is its capacity in and the bytes received out (0 on an error).
//   EFI_INVALID_PARAMETER a null pointer, or a request under two bytes
//   EFI_NOT_FOUND         nothing on the bus: the status register reads 0xFF
//   EFI_TIMEOUT           a wait ran out, on the last try; aborted
//   EFI_DEVICE_ERROR      the interface went to its error state, or was not
//                         in the state the transfer needs, on the last try;
//                         aborted
//   EFI_BUFFER_TOO_SMALL  a longer response, read to its end (so the
//                         interface is idle again), the excess dropped
EFI_STATUS EFIAPI IpmiKcsSubmit(IPMI_KCS_CONTEXT *Context, const UINT8 *Request,
                                UINTN RequestSize, UINT8 *Response, UINTN *ResponseSize);
