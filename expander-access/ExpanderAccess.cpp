#include "ExpanderAccess.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/I2cMaster.h>

EFI_GUID gExpanderAccessProtocolGuid = {0x38AA19F2, 0x307E, 0x4A4B, {0xB6, 0xDA, 0x7B, 0x77, 0x10, 0x81, 0xFE, 0x67}};

EXPANDER_ACCESS_PROTOCOL mExpanderAccess = {0, WriteRegister, ReadRegister};

// An operation without I2C_FLAG_READ is a write (PI, EFI_I2C_OPERATION).
#define I2C_FLAG_WRITE 0x00000000U

// EFI_I2C_REQUEST_PACKET declares room for one operation; a register read is
// two: the register number written, then one byte read after a repeated START.
typedef struct {
  UINTN OperationCount;
  EFI_I2C_OPERATION Operation[2];
} EXPANDER_READ_REQUEST_PACKET;
static_assert(OFFSET_OF(EXPANDER_READ_REQUEST_PACKET, Operation) ==
                  OFFSET_OF(EFI_I2C_REQUEST_PACKET, Operation),
              "Operation");
static_assert(sizeof(EXPANDER_READ_REQUEST_PACKET) == 40, "EXPANDER_READ_REQUEST_PACKET");

EFI_STATUS EFIAPI ExpanderAccessEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallProtocolInterface(&Handle, &gExpanderAccessProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &mExpanderAccess);
}

// The master is located on every call, never kept: one installed after this
// driver started is used as soon as it exists.

EFI_STATUS EFIAPI WriteRegister(UINT64, UINT64, UINTN SlaveAddress, UINT8 Register, UINT8 Value) {
  EFI_I2C_MASTER_PROTOCOL *I2cMaster;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiI2cMasterProtocolGuid, nullptr,
                                          (VOID **)&I2cMaster);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // One write transfer: the register number, then its new value.
  UINT8 Buffer[2];
  Buffer[0] = Register;
  Buffer[1] = Value;
  EFI_I2C_REQUEST_PACKET Packet;
  Packet.OperationCount = 1;
  Packet.Operation[0].Flags = I2C_FLAG_WRITE;
  Packet.Operation[0].LengthInBytes = sizeof(Buffer);
  Packet.Operation[0].Buffer = Buffer;

  // With no event, the transaction is over when StartRequest returns.
  return I2cMaster->StartRequest(I2cMaster, SlaveAddress, &Packet, nullptr, nullptr);
}

EFI_STATUS EFIAPI ReadRegister(UINT64, UINT64, UINTN SlaveAddress, UINT8 Register,
                               UINT8 *Value) {
  // The master would write the byte read through this pointer.
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_I2C_MASTER_PROTOCOL *I2cMaster;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiI2cMasterProtocolGuid, nullptr,
                                          (VOID **)&I2cMaster);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EXPANDER_READ_REQUEST_PACKET Packet;
  Packet.OperationCount = 2;
  Packet.Operation[0].Flags = I2C_FLAG_WRITE;
  Packet.Operation[0].LengthInBytes = sizeof(Register);
  Packet.Operation[0].Buffer = &Register;
  Packet.Operation[1].Flags = I2C_FLAG_READ;
  Packet.Operation[1].LengthInBytes = sizeof(*Value);
  Packet.Operation[1].Buffer = Value;

  return I2cMaster->StartRequest(I2cMaster, SlaveAddress, (EFI_I2C_REQUEST_PACKET *)&Packet,
                                 nullptr, nullptr);
}
