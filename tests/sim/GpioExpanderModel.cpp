#include "GpioExpanderModel.h"

#define GPIO_EXPANDER_REGISTER_COUNT 4

VOID GpioExpanderReset(GPIO_EXPANDER_MODEL *Model) {
  Model->Output = GPIO_EXPANDER_PIN_MASK;
  Model->Polarity = 0;
  Model->Configuration = GPIO_EXPANDER_PIN_MASK;
  Model->InputLevels = 0;
  Model->Selected = GPIO_EXPANDER_INPUT_PORT;
}

UINT8 GpioExpanderReadRegister(const GPIO_EXPANDER_MODEL *Model, UINT8 Register) {
  const UINT8 Unused = (UINT8)~GPIO_EXPANDER_PIN_MASK;
  switch (Register) {
    case GPIO_EXPANDER_INPUT_PORT: {
      // An input pin shows the level driven onto it, an output pin its own
      // output bit; polarity inversion applies to what the register shows.
      UINT8 Pins = (UINT8)((Model->InputLevels & Model->Configuration) |
                           (Model->Output & ~Model->Configuration));
      return (UINT8)(Unused | ((Pins ^ Model->Polarity) & GPIO_EXPANDER_PIN_MASK));
    }
    case GPIO_EXPANDER_OUTPUT_PORT:
      return (UINT8)(Unused | Model->Output);
    case GPIO_EXPANDER_POLARITY_INVERSION:
      return Model->Polarity;
    default:
      return (UINT8)(Unused | Model->Configuration);
  }
}

static VOID WriteRegister(GPIO_EXPANDER_MODEL *Model, UINT8 Value) {
  Value &= GPIO_EXPANDER_PIN_MASK;
  switch (Model->Selected) {
    case GPIO_EXPANDER_OUTPUT_PORT: Model->Output = Value; break;
    case GPIO_EXPANDER_POLARITY_INVERSION: Model->Polarity = Value; break;
    case GPIO_EXPANDER_CONFIGURATION: Model->Configuration = Value; break;
    default: break;  // the input port is read-only
  }
}

EFI_STATUS GpioExpanderRequest(GPIO_EXPANDER_MODEL *Model, UINTN SlaveAddress,
                               const EFI_I2C_REQUEST_PACKET *Packet) {
  if (SlaveAddress != GPIO_EXPANDER_SLAVE_ADDRESS) {
    return EFI_NO_RESPONSE;
  }
  if (Packet == nullptr || Packet->OperationCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Packet->OperationCount; Index++) {
    const EFI_I2C_OPERATION *Operation = &Packet->Operation[Index];
    if ((Operation->Flags & I2C_FLAG_READ) != 0) {
      for (UINT32 Byte = 0; Byte < Operation->LengthInBytes; Byte++) {
        Operation->Buffer[Byte] = GpioExpanderReadRegister(Model, Model->Selected);
      }
      continue;
    }
    if (Operation->LengthInBytes == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (Operation->Buffer[0] >= GPIO_EXPANDER_REGISTER_COUNT) {
      return EFI_DEVICE_ERROR;
    }
    Model->Selected = Operation->Buffer[0];
    for (UINT32 Byte = 1; Byte < Operation->LengthInBytes; Byte++) {
      WriteRegister(Model, Operation->Buffer[Byte]);
    }
  }
  return EFI_SUCCESS;
}
