// ExpanderAccessProtocol: write and read one 8-bit register of an I2C device
// whose registers are selected by a one-byte register number (the board's
// PCA9536 four-bit GPIO expander, for one), through the platform's I2C
// master. ExpanderAccessDriver installs it on its own image handle.
//
// The caller names the slave address and the register on every call. The
// first two parameters of both operations are not read; pass any value.
// Each operation locates the I2C master, so call it at TPL_NOTIFY or below;
// it returns when the bus transaction is over, with the master's status
// (EFI_NOT_FOUND while no I2C master is installed).
#pragma once

#include <Base.h>

typedef EFI_STATUS(EFIAPI *EXPANDER_ACCESS_WRITE_REGISTER)(UINT64 Unused1, UINT64 Unused2,
                                                           UINTN SlaveAddress, UINT8 Register,
                                                           UINT8 Value);

// Value must point to one writable byte (EFI_INVALID_PARAMETER when NULL).
// After a failed transfer it holds whatever the master left there.
typedef EFI_STATUS(EFIAPI *EXPANDER_ACCESS_READ_REGISTER)(UINT64 Unused1, UINT64 Unused2,
                                                          UINTN SlaveAddress, UINT8 Register,
                                                          UINT8 *Value);

typedef struct {
  UINT64 Reserved;  // 0
  EXPANDER_ACCESS_WRITE_REGISTER WriteRegister;
  EXPANDER_ACCESS_READ_REGISTER ReadRegister;
} EXPANDER_ACCESS_PROTOCOL;
static_assert(OFFSET_OF(EXPANDER_ACCESS_PROTOCOL, Reserved) == 0, "Reserved");
static_assert(OFFSET_OF(EXPANDER_ACCESS_PROTOCOL, WriteRegister) == 8, "WriteRegister");
static_assert(OFFSET_OF(EXPANDER_ACCESS_PROTOCOL, ReadRegister) == 16, "ReadRegister");
static_assert(sizeof(EXPANDER_ACCESS_PROTOCOL) == 24, "EXPANDER_ACCESS_PROTOCOL");

// {38AA19F2-307E-4A4B-B6DA-7B771081FE67}
extern EFI_GUID gExpanderAccessProtocolGuid;
