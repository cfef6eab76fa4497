// What the board fixture and the probe applications share inside OVMF: the
// channels to and from tools/boot-board.
//
// In: QEMU's fw_cfg files "opt/board/...", written by the tool from the
// board file. Out: isa-debugcon ports, each recorded by QEMU in its own host
// file, byte for byte. The port numbers are the tool's too; keep both in step.
#pragma once

#include <Base.h>

// Free on q35 under OVMF: OVMF's own debug port is 0x402 and PCI I/O BARs
// start at 0x6000.
#define BOARD_DEBUG_TEXT_PORT 0x4F0   // debug service text -> debug.log
#define BOARD_I2C_LOG_PORT 0x4F1      // I2C master requests -> i2c.log
#define BOARD_EXPANDER_PORT 0x4F2     // expander probe lines -> expander.txt
#define BOARD_SMBIOS_DUMP_PORT 0x4F3  // SMBIOS dump -> smbios.bin

// Finds the fw_cfg file Name; FALSE when QEMU was given no such file.
BOOLEAN FwCfgFindFile(const CHAR8 *Name, UINT16 *Selector, UINT32 *Size);

// Selects the item and reads its first Size bytes.
VOID FwCfgRead(UINT16 Selector, VOID *Buffer, UINT32 Size);

VOID PortWriteBytes(UINTN Port, const VOID *Buffer, UINTN Size);

// Formats by the firmware print conventions, "%r" by name, and writes the
// text to Port. Integer arguments are passed as UINTN.
VOID EFIAPI PortPrint(UINTN Port, const CHAR8 *Format, ...);
VOID EFIAPI PortVPrint(UINTN Port, const CHAR8 *Format, VA_LIST Marker);
