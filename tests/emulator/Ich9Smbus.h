// The ICH9 SMBus host controller (Intel I/O Controller Hub 9 datasheet,
// "SMBus Controller Registers (D31:F3)"): the configuration registers the
// firmware sets up and the host registers in I/O space behind SMB_BASE.
// Bit fields high bit first, as the datasheet lists them.
#pragma once

// Where q35 puts it: bus 0, device 31, function 3.
#define ICH9_SMBUS_BUS 0
#define ICH9_SMBUS_DEVICE 0x1F
#define ICH9_SMBUS_FUNCTION 3

// --- Configuration space ---
#define ICH9_SMBUS_VID 0x00           // 16 bits; all ones: no function there
#define ICH9_SMBUS_PCICMD 0x04        // low byte of the command register
#define ICH9_SMBUS_PCICMD_IOSE 0x01   // 0: I/O space enable
#define ICH9_SMBUS_SCC 0x0A           // sub class code
#define ICH9_SMBUS_BCC 0x0B           // base class code
#define ICH9_SMBUS_SCC_SMBUS 0x05     // SMBus
#define ICH9_SMBUS_BCC_SERIAL 0x0C    // serial bus controller
#define ICH9_SMBUS_SMB_BASE 0x20      // BAR 4, 32 bits
#define ICH9_SMBUS_SMB_BASE_BA 0xFFE0U  // 15..5: base address, 32 bytes of I/O
#define ICH9_SMBUS_SMB_BASE_IOSI 0x01U  // 0: I/O space indicator, reads 1
#define ICH9_SMBUS_HOSTC 0x40         // host configuration
#define ICH9_SMBUS_HOSTC_I2C_EN 0x04  // 2: I2C mode in place of SMBus
#define ICH9_SMBUS_HOSTC_SMB_SMI_EN 0x02  // 1: interrupts as SMI
#define ICH9_SMBUS_HOSTC_HST_EN 0x01  // 0: host controller enable

// --- I/O space, offsets from SMB_BASE ---
#define ICH9_SMBUS_HST_STS 0x00  // host status; each bit but HOST_BUSY is write-1-to-clear
#define ICH9_SMBUS_HST_STS_BYTE_DONE 0x80  // 7
#define ICH9_SMBUS_HST_STS_INUSE 0x40      // 6: the software semaphore, set by a read
#define ICH9_SMBUS_HST_STS_SMBALERT 0x20   // 5
#define ICH9_SMBUS_HST_STS_FAILED 0x10     // 4: the transaction was killed
#define ICH9_SMBUS_HST_STS_BUS_ERR 0x08    // 3: a collision on the bus
#define ICH9_SMBUS_HST_STS_DEV_ERR 0x04    // 2: no acknowledge, or the controller refused
#define ICH9_SMBUS_HST_STS_INTR 0x02       // 1: the transaction completed
#define ICH9_SMBUS_HST_STS_HOST_BUSY 0x01  // 0: a transaction is running (read only)
#define ICH9_SMBUS_HST_CNT 0x02  // host control
#define ICH9_SMBUS_HST_CNT_PEC_EN 0x80     // 7
#define ICH9_SMBUS_HST_CNT_START 0x40      // 6: starts the transaction SMB_CMD names
#define ICH9_SMBUS_HST_CNT_LAST_BYTE 0x20  // 5
#define ICH9_SMBUS_HST_CNT_SMB_CMD_MASK 0x1C  // 4..2
#define ICH9_SMBUS_HST_CNT_SMB_CMD_SHIFT 2
#define ICH9_SMBUS_HST_CNT_KILL 0x02       // 1: stops the running transaction
#define ICH9_SMBUS_HST_CNT_INTREN 0x01     // 0
#define ICH9_SMBUS_HST_CMD 0x03    // the command byte, sent after the address
#define ICH9_SMBUS_XMIT_SLVA 0x04  // 7..1: slave address, 0: 1 for a read
#define ICH9_SMBUS_XMIT_SLVA_RW 0x01
#define ICH9_SMBUS_HST_D0 0x05     // data 0
#define ICH9_SMBUS_HST_D1 0x06     // data 1
#define ICH9_SMBUS_IO_SIZE 0x20

// SMB_CMD, the protocol a START carries out.
#define ICH9_SMBUS_CMD_QUICK 0
#define ICH9_SMBUS_CMD_BYTE 1       // Send Byte (HST_CMD sent) or Receive Byte (into HST_D0)
#define ICH9_SMBUS_CMD_BYTE_DATA 2  // Write Byte (HST_CMD, HST_D0) or Read Byte (HST_CMD, into HST_D0)
#define ICH9_SMBUS_CMD_WORD_DATA 3
#define ICH9_SMBUS_CMD_PROCESS_CALL 4
#define ICH9_SMBUS_CMD_BLOCK 5
#define ICH9_SMBUS_CMD_I2C_READ 6
#define ICH9_SMBUS_CMD_BLOCK_PROCESS 7
