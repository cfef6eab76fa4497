// What the board fixture and the probe applications share inside OVMF: the
// channels to and from tools/boot-board.
//
// In: QEMU's fw_cfg files "opt/board/...", written by the tool from the
// board file. Out: isa-debugcon ports, each recorded by QEMU in its own host
// file, byte for byte. tools/boardtools/emulator/channels.py holds the tool's side;
// its unit tests read this header, so a change here that the tool does not
// follow fails them.
#pragma once

#include <Base.h>
#include <Protocol/I2cMaster.h>

// Free on q35 under OVMF: OVMF's own debug port is 0x402 and PCI I/O BARs
// start at 0x6000.
#define BOARD_DEBUG_TEXT_PORT 0x4F0   // debug service text -> debug.log
#define BOARD_I2C_LOG_PORT 0x4F1      // I2C master requests -> i2c.log
#define BOARD_EXPANDER_PORT 0x4F2     // expander probe lines -> expander.txt
#define BOARD_SMBIOS_DUMP_PORT 0x4F3  // SMBIOS dump -> smbios.bin
#define BOARD_MCFG_PORT 0x4F4         // the MCFG table's window, as text -> mcfg.txt
#define BOARD_BOOT_OPTIONS_PORT 0x4F7  // the boot-options component's outcome -> boot-options.txt

// fw_cfg files the tool hands in.
#define BOARD_FW_CFG_SETTINGS "opt/board/settings"
#define BOARD_FW_CFG_TOPOLOGY_HOB "opt/board/topology-hob"  // the whole GUID extension HOB
#define BOARD_FW_CFG_EXPANDER "opt/board/expander"

// "opt/board/settings"; absent: gate closed, the model I2C master installed.
typedef struct {
  UINT8 DebugGate;  // 1: open the CMOS debug gate
  UINT8 I2cMaster;  // which I2C master: BOARD_I2C_MASTER_*
} BOARD_SETTINGS;
static_assert(sizeof(BOARD_SETTINGS) == 2, "BOARD_SETTINGS");
static_assert(OFFSET_OF(BOARD_SETTINGS, DebugGate) == 0, "DebugGate");
static_assert(OFFSET_OF(BOARD_SETTINGS, I2cMaster) == 1, "I2cMaster");
#define BOARD_I2C_MASTER_NONE 0
#define BOARD_I2C_MASTER_MODEL 1  // the fixture's master and expander model
#define BOARD_I2C_MASTER_SMBUS 2  // SmbusI2cMasterDxe over the ICH9 SMBus controller

// "opt/board/expander": one record per operation, in board order.
#define BOARD_EXPANDER_WRITE 0
#define BOARD_EXPANDER_READ 1
typedef struct {
  UINT8 Operation;  // BOARD_EXPANDER_WRITE or BOARD_EXPANDER_READ
  UINT8 Register;
  UINT8 Value;      // for a write
  UINT8 Reserved;
  UINT32 SlaveAddress;
} BOARD_EXPANDER_OPERATION;
static_assert(sizeof(BOARD_EXPANDER_OPERATION) == 8, "BOARD_EXPANDER_OPERATION");
static_assert(OFFSET_OF(BOARD_EXPANDER_OPERATION, Operation) == 0, "Operation");
static_assert(OFFSET_OF(BOARD_EXPANDER_OPERATION, Register) == 1, "Register");
static_assert(OFFSET_OF(BOARD_EXPANDER_OPERATION, Value) == 2, "Value");
static_assert(OFFSET_OF(BOARD_EXPANDER_OPERATION, SlaveAddress) == 4, "SlaveAddress");

// Finds the fw_cfg file Name; FALSE when QEMU was given no such file.
BOOLEAN FwCfgFindFile(const CHAR8 *Name, UINT16 *Selector, UINT32 *Size);

// Selects the item and reads its first Size bytes.
VOID FwCfgRead(UINT16 Selector, VOID *Buffer, UINT32 Size);

VOID PortWriteBytes(UINTN Port, const VOID *Buffer, UINTN Size);

// Formats by the firmware print conventions, "%r" by name, and writes the
// text to Port. Integer arguments are passed as UINTN.
VOID EFIAPI PortPrint(UINTN Port, const CHAR8 *Format, ...);
VOID EFIAPI PortVPrint(UINTN Port, const CHAR8 *Format, VA_LIST Marker);

// One line to BOARD_I2C_LOG_PORT per StartRequest, after the master has
// answered: "StartRequest 41: write 03, read F0 -> Success". A read that
// failed, and an operation without a buffer, show no bytes.
VOID I2cLogRequest(UINTN SlaveAddress, const EFI_I2C_REQUEST_PACKET *Packet, EFI_STATUS Status);
