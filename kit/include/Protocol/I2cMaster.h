// EFI_I2C_MASTER_PROTOCOL and its request packet (PI specification,
// volume 5, chapter 16).
#pragma once

#include <Base.h>

#define I2C_FLAG_READ 0x00000001U
// Set in a slave address that is a 10-bit one.
#define I2C_ADDRESSING_10_BIT 0x80000000U

typedef struct {
  UINT32 Flags;
  UINT32 LengthInBytes;
  UINT8 *Buffer;
} EFI_I2C_OPERATION;
static_assert(sizeof(EFI_I2C_OPERATION) == 16, "EFI_I2C_OPERATION");
static_assert(OFFSET_OF(EFI_I2C_OPERATION, LengthInBytes) == 4, "LengthInBytes");
static_assert(OFFSET_OF(EFI_I2C_OPERATION, Buffer) == 8, "Buffer");

// OperationCount entries follow the count; the type declares one.
typedef struct {
  UINTN OperationCount;
  EFI_I2C_OPERATION Operation[1];
} EFI_I2C_REQUEST_PACKET;
static_assert(OFFSET_OF(EFI_I2C_REQUEST_PACKET, Operation) == 8, "Operation");

typedef struct _EFI_I2C_MASTER_PROTOCOL EFI_I2C_MASTER_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_I2C_MASTER_PROTOCOL_START_REQUEST)(
    const EFI_I2C_MASTER_PROTOCOL *This, UINTN SlaveAddress,
    EFI_I2C_REQUEST_PACKET *RequestPacket, EFI_EVENT Event, EFI_STATUS *I2cStatus);

// The members the drivers leave untyped below, as a master implements them.
// On input the bus clock asked for, in hertz; on output the one the bus runs at.
typedef EFI_STATUS(EFIAPI *EFI_I2C_MASTER_PROTOCOL_SET_BUS_FREQUENCY)(
    const EFI_I2C_MASTER_PROTOCOL *This, UINTN *BusClockHertz);
typedef EFI_STATUS(EFIAPI *EFI_I2C_MASTER_PROTOCOL_RESET)(const EFI_I2C_MASTER_PROTOCOL *This);

typedef struct {
  UINT32 StructureSizeInBytes;
  UINT32 MaximumReceiveBytes;
  UINT32 MaximumTransmitBytes;
  UINT32 MaximumTotalBytes;
} EFI_I2C_CONTROLLER_CAPABILITIES;
static_assert(sizeof(EFI_I2C_CONTROLLER_CAPABILITIES) == 16, "EFI_I2C_CONTROLLER_CAPABILITIES");
static_assert(OFFSET_OF(EFI_I2C_CONTROLLER_CAPABILITIES, MaximumReceiveBytes) == 4, "Receive");
static_assert(OFFSET_OF(EFI_I2C_CONTROLLER_CAPABILITIES, MaximumTransmitBytes) == 8, "Transmit");
static_assert(OFFSET_OF(EFI_I2C_CONTROLLER_CAPABILITIES, MaximumTotalBytes) == 12, "Total");

struct _EFI_I2C_MASTER_PROTOCOL {
  VOID *SetBusFrequency;
  VOID *Reset;
  EFI_I2C_MASTER_PROTOCOL_START_REQUEST StartRequest;
  const VOID *I2cControllerCapabilities;
};
static_assert(OFFSET_OF(EFI_I2C_MASTER_PROTOCOL, StartRequest) == 16, "StartRequest");
static_assert(sizeof(EFI_I2C_MASTER_PROTOCOL) == 32, "EFI_I2C_MASTER_PROTOCOL");

// {CD72881F-45B5-4FEB-98C8-313DA8117462}
extern EFI_GUID gEfiI2cMasterProtocolGuid;
