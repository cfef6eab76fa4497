// The emulated board's I2C master over q35's ICH9 SMBus host controller
// (Ich9Smbus.h): EFI_I2C_MASTER_PROTOCOL (PI, volume 5) carried out as the
// SMBus transactions the controller knows, by polling, every wait bounded.
//
// StartRequest takes the four request shapes an SMBus host carries:
//   one write of 2 bytes                        Write Byte (command, data)
//   one write of 1 byte, then one read of 1     Read Byte (command), repeated START
//   one write of 1 byte                         Send Byte
//   one read of 1 byte                          Receive Byte
// and returns, touching no port for a request it refuses:
//   EFI_UNSUPPORTED        another shape, a flag but I2C_FLAG_READ, a 10-bit
//                          or out-of-range address, or an Event (synchronous only)
//   EFI_INVALID_PARAMETER  no packet, or an operation with no buffer
// and, once on the bus:
//   EFI_NO_RESPONSE        no acknowledge (DEV_ERR)
//   EFI_DEVICE_ERROR       a bus error or collision (BUS_ERR), or the
//                          transaction failed (FAILED)
//   EFI_TIMEOUT            the controller stayed busy: killed (HST_CNT KILL)
// Each StartRequest writes one line to the I2C log port, as the board
// fixture's master does (EmulatorSupport.h, I2cLogRequest).
#pragma once

#include <Protocol/I2cMaster.h>


#define SMBUS_I2C_MASTER_BUS_HZ 100000  // the controller's one rate
#define SMBUS_I2C_MASTER_MAX_ADDRESS 0x7F  // seven bits in XMIT_SLVA

// A wait polls HST_STS up to SMBUS_POLL_LIMIT times, SMBUS_POLL_INTERVAL_US
// apart: 25 ms, where a byte transaction at 100 kHz takes under half of one.
#define SMBUS_POLL_LIMIT 2500
#define SMBUS_POLL_INTERVAL_US 10

// The protocol is the first member, so the master is found from This.
typedef struct {
  EFI_I2C_MASTER_PROTOCOL Protocol;
  UINT16 IoBase;  // SMB_BASE
} SMBUS_I2C_MASTER;
static_assert(__is_standard_layout(SMBUS_I2C_MASTER), "This leads back to the master");
static_assert(OFFSET_OF(SMBUS_I2C_MASTER, Protocol) == 0, "Protocol first");

// Finds the controller at 00:1F.3, turns on its I/O decode and its host
// (HST_EN, SMBus mode, no SMI), takes its I/O base from SMB_BASE and fills
// Master's protocol.
//   EFI_NOT_FOUND  no function there, or not an SMBus controller
//   EFI_NOT_READY  no I/O range assigned to SMB_BASE (yet)
EFI_STATUS SmbusI2cMasterInitialize(SMBUS_I2C_MASTER *Master);

// Installs Master's protocol on a handle of its own once the PCI bus driver
// has assigned the controller's resources (the PCI Enumeration Complete
// protocol): at once when that is installed already, else from its
// notification. Needs the service-table cache filled.
EFI_STATUS SmbusI2cMasterInstall(SMBUS_I2C_MASTER *Master);
