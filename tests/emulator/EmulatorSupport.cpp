/*
 * Reads QEMU fw_cfg items and writes raw bytes, formatted text and I2C request logs to I/O ports,
 * one byte per port access. The fw_cfg device holds the shared state, namely the selected item and
 * the position in it, so a select has to come before the reads that depend on it. Printed text,
 * log lines included, is formatted in PortVPrint and leaves through PortWriteBytes.
 */
#include "EmulatorSupport.h"

#include <Library/IoLib.h>
#include <Library/StatusText.h>

// QEMU fw_cfg, I/O port interface: a 16-bit selector register and an 8-bit
// data register that steps through the selected item.
#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_FILE_DIR 0x0019

// One entry of the file directory; its numbers are big-endian.
typedef struct {
  UINT8 Size[4];
  UINT8 Select[2];
  UINT8 Reserved[2];
  CHAR8 Name[56];
} FW_CFG_FILE;
static_assert(sizeof(FW_CFG_FILE) == 64, "FW_CFG_FILE");

// Continues where the last read of the selected item stopped, which lets FwCfgFindFile take the
// count and then the entries after a single select.
static VOID ReadData(VOID *Buffer, UINT32 Size) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINT32 Index = 0; Index < Size; Index++) {
    Bytes[Index] = IoRead8(FW_CFG_DATA_PORT);
  }
}

// Bytes 00 00 01 2C give 0x12C, or 300. More than four bytes would shift the first ones out of
// Value.
static UINT32 BigEndian(const UINT8 *Bytes, UINTN Count) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}

// Equal only when both names end at the same place within Limit, so a mere prefix does not match,
// nor does a field filled without a NUL.
static BOOLEAN SameName(const CHAR8 *Left, const CHAR8 *Right, UINTN Limit) {
  for (UINTN Index = 0; Index < Limit; Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
    if (Left[Index] == '\0') {
      return TRUE;
    }
  }
  return FALSE;
}

// Selector and Size are written only on a match. The directory stays selected afterwards, so the
// file's contents need FwCfgRead, which selects anew.
BOOLEAN FwCfgFindFile(const CHAR8 *Name, UINT16 *Selector, UINT32 *Size) {
  IoWrite16(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  UINT8 CountBytes[4];
  ReadData(CountBytes, sizeof(CountBytes));
  UINT32 Count = BigEndian(CountBytes, sizeof(CountBytes));
  for (UINT32 Index = 0; Index < Count; Index++) {
    FW_CFG_FILE File;
    // Takes all 64 bytes even if the name differs, to leave the port at the start of the next
    // entry.
    ReadData(&File, sizeof(File));
    if (SameName(File.Name, Name, sizeof(File.Name))) {
      *Selector = (UINT16)BigEndian(File.Select, sizeof(File.Select));
      *Size = BigEndian(File.Size, sizeof(File.Size));
      return TRUE;
    }
  }
  return FALSE;
}

VOID FwCfgRead(UINT16 Selector, VOID *Buffer, UINT32 Size) {
  // Selecting also rewinds to the item's first byte, so a repeated call starts over.
  IoWrite16(FW_CFG_SELECTOR_PORT, Selector);
  ReadData(Buffer, Size);
}

VOID PortWriteBytes(UINTN Port, const VOID *Buffer, UINTN Size) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) {
    IoWrite8(Port, Bytes[Index]);
  }
}

VOID EFIAPI PortVPrint(UINTN Port, const CHAR8 *Format, VA_LIST Marker) {
  CHAR8 Text[512];
  UINTN Length = AsciiVSPrintWithStatusNames(Text, sizeof(Text), Format, Marker);
  PortWriteBytes(Port, Text, Length);
}

VOID EFIAPI PortPrint(UINTN Port, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  PortVPrint(Port, Format, Marker);
  VA_END(Marker);
}

VOID I2cLogRequest(UINTN SlaveAddress, const EFI_I2C_REQUEST_PACKET *Packet, EFI_STATUS Status) {
  PortPrint(BOARD_I2C_LOG_PORT, "StartRequest %02X:", SlaveAddress);
  for (UINTN Index = 0; Packet != nullptr && Index < Packet->OperationCount; Index++) {
    const EFI_I2C_OPERATION *Operation = &Packet->Operation[Index];
    BOOLEAN Read = (Operation->Flags & I2C_FLAG_READ) != 0;
    PortPrint(BOARD_I2C_LOG_PORT, Index == 0 ? " %a" : ", %a", Read ? "read" : "write");
    // The direction is already printed, so a skipped operation still appears in the line. A failed
    // write keeps its bytes, as they came from the caller.
    if ((Read && EFI_ERROR(Status)) || Operation->Buffer == nullptr) {
      continue;  // nothing was read, or nothing to show
    }
    for (UINT32 Byte = 0; Byte < Operation->LengthInBytes; Byte++) {
      PortPrint(BOARD_I2C_LOG_PORT, " %02X", (UINTN)Operation->Buffer[Byte]);
    }
  }
  PortPrint(BOARD_I2C_LOG_PORT, " -> %r\n", Status);
}
