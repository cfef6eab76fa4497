// An I2C master (EFI_I2C_MASTER_PROTOCOL, PI specification volume 5) with
// the four-bit GPIO expander model on its bus at slave address 0x41. It
// records every request packet as the master received it, logs each
// StartRequest in the simulated firmware's call log (GUID of the I2C master,
// arguments This, SlaveAddress, RequestPacket, Event, I2cStatus) and then
// hands the transaction to the model. Another slave address gets no
// acknowledge: EFI_NO_RESPONSE.
//
//   SimFirmware Firmware;
//   SimI2cMaster Master;                              // expander at power-on values
//   Master.Expander.InputLevels = 0x3;                // pins 0 and 1 driven high
//   Firmware.InstallProtocol(&gEfiI2cMasterProtocolGuid, &Master.Protocol);
//   Firmware.FailService(SimService::I2cStartRequest, EFI_DEVICE_ERROR);  // the next request
//   ... run driver code ...
//   ASSERT_EQ(Master.Requests.size(), 1u);
//   EXPECT_EQ(Master.Requests[0].SlaveAddress, 0x41u);
//   EXPECT_EQ(Master.Requests[0].Operations,
//             (std::vector<SimI2cOperation>{{0, 2, {0x03, 0xF0}}}));
//
// An injected failure is returned before the bus is touched: nothing reaches
// the model and no read buffer is written. A NULL packet, or an operation
// with bytes but no buffer, gives EFI_INVALID_PARAMETER without a transfer.
#pragma once

#include <Protocol/I2cMaster.h>

#include <ostream>
#include <type_traits>
#include <vector>

#include "GpioExpanderModel.h"

// One operation of a request packet.
struct SimI2cOperation {
  UINT32 Flags;
  UINT32 LengthInBytes;
  // A write's bytes as sent; a read's bytes as delivered into its buffer
  // (empty when the request failed).
  std::vector<UINT8> Bytes;
  bool operator==(const SimI2cOperation &Other) const {
    return Flags == Other.Flags && LengthInBytes == Other.LengthInBytes && Bytes == Other.Bytes;
  }
};
std::ostream &operator<<(std::ostream &Out, const SimI2cOperation &Operation);

struct SimI2cRequest {
  UINTN SlaveAddress;
  UINTN OperationCount;
  std::vector<SimI2cOperation> Operations;
  std::vector<UINT8 *> Buffers;  // each operation's Buffer pointer, as passed
  EFI_STATUS Result;
};

// The protocol is the first member, so the master is found from This.
struct SimI2cMaster {
  SimI2cMaster();
  SimI2cMaster(const SimI2cMaster &) = delete;
  SimI2cMaster &operator=(const SimI2cMaster &) = delete;

  EFI_I2C_MASTER_PROTOCOL Protocol;
  GPIO_EXPANDER_MODEL Expander;
  std::vector<SimI2cRequest> Requests;
};
static_assert(std::is_standard_layout<SimI2cMaster>::value, "This leads back to the master");
static_assert(offsetof(SimI2cMaster, Protocol) == 0, "Protocol first");
