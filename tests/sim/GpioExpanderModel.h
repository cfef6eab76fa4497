// A four-bit I2C GPIO expander (PCA9536-style) as it answers on the bus.
// Freestanding, so that the host's simulated I2C master and the emulator's
// board fixture driver serve the same model.
//
//   GPIO_EXPANDER_MODEL Expander;
//   GpioExpanderReset(&Expander);          // power-on values
//   Expander.InputLevels = 0x5;            // pins 0 and 2 driven high
//   EFI_STATUS Status = GpioExpanderRequest(&Expander, 0x41, Packet);
//
// Registers: 0 input port, 1 output port, 2 polarity inversion,
// 3 configuration (1 = input). The chip has four pins: writes to bits 7..4
// are ignored; those bits read as 1 in the input, output and configuration
// registers and as 0 in the polarity register. Each write operation starts
// with the register number, which stays selected; further bytes of the
// write go to that register. A read operation returns the selected register.
#pragma once

#include <Base.h>
#include <Protocol/I2cMaster.h>

#define GPIO_EXPANDER_SLAVE_ADDRESS 0x41

#define GPIO_EXPANDER_INPUT_PORT 0
#define GPIO_EXPANDER_OUTPUT_PORT 1
#define GPIO_EXPANDER_POLARITY_INVERSION 2
#define GPIO_EXPANDER_CONFIGURATION 3

#define GPIO_EXPANDER_PIN_MASK 0x0F

typedef struct {
  UINT8 Output;         // pins 3..0
  UINT8 Polarity;       // pins 3..0
  UINT8 Configuration;  // pins 3..0, 1 = input
  UINT8 InputLevels;    // levels driven onto the input pins from outside
  UINT8 Selected;       // register number written last
} GPIO_EXPANDER_MODEL;

VOID GpioExpanderReset(GPIO_EXPANDER_MODEL *Model);

// The value the chip returns for Register, with bits 7..4 as the chip reads them.
UINT8 GpioExpanderReadRegister(const GPIO_EXPANDER_MODEL *Model, UINT8 Register);

// One bus transaction. EFI_NO_RESPONSE for another slave address (no
// acknowledge); EFI_DEVICE_ERROR for a register number above 3 (the command
// byte is not acknowledged; nothing changes); EFI_INVALID_PARAMETER for an
// empty packet or a write of no bytes.
EFI_STATUS GpioExpanderRequest(GPIO_EXPANDER_MODEL *Model, UINTN SlaveAddress,
                               const EFI_I2C_REQUEST_PACKET *Packet);
