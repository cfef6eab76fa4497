#include "SimI2cMaster.h"

#include <iomanip>

#include "SimFirmware.h"

namespace {

UINT64 U(const void *Pointer) { return (UINT64)(uintptr_t)Pointer; }

EFI_STATUS EFIAPI StartRequest(const EFI_I2C_MASTER_PROTOCOL *This, UINTN SlaveAddress,
                               EFI_I2C_REQUEST_PACKET *RequestPacket, EFI_EVENT Event,
                               EFI_STATUS *I2cStatus) {
  SimFirmware &Firmware = SimFirmware::Current();
  auto *Master = reinterpret_cast<SimI2cMaster *>(const_cast<EFI_I2C_MASTER_PROTOCOL *>(This));
  std::vector<UINT64> Args = {U(This), SlaveAddress, U(RequestPacket), U(Event), U(I2cStatus)};

  SimI2cRequest Request = {SlaveAddress, 0, {}, {}, EFI_SUCCESS};
  bool Valid = RequestPacket != nullptr;
  if (Valid) {
    Request.OperationCount = RequestPacket->OperationCount;
    for (UINTN Index = 0; Index < RequestPacket->OperationCount; Index++) {
      const EFI_I2C_OPERATION &Operation = RequestPacket->Operation[Index];
      SimI2cOperation Seen = {Operation.Flags, Operation.LengthInBytes, {}};
      if (Operation.Buffer == nullptr && Operation.LengthInBytes != 0) {
        Valid = false;
      } else if ((Operation.Flags & I2C_FLAG_READ) == 0) {
        Seen.Bytes.assign(Operation.Buffer, Operation.Buffer + Operation.LengthInBytes);
      }
      Request.Operations.push_back(Seen);
      Request.Buffers.push_back(Operation.Buffer);
    }
  }

  if (Firmware.TakeInjectedFailure(SimService::I2cStartRequest, &Request.Result)) {
    // Failed before the bus was touched.
  } else if (!Valid) {
    Request.Result = EFI_INVALID_PARAMETER;
  } else {
    Request.Result = GpioExpanderRequest(&Master->Expander, SlaveAddress, RequestPacket);
  }

  if (!EFI_ERROR(Request.Result)) {
    for (UINTN Index = 0; Index < Request.Operations.size(); Index++) {
      const EFI_I2C_OPERATION &Operation = RequestPacket->Operation[Index];
      if ((Operation.Flags & I2C_FLAG_READ) != 0) {
        Request.Operations[Index].Bytes.assign(Operation.Buffer,
                                               Operation.Buffer + Operation.LengthInBytes);
      }
    }
  }
  Master->Requests.push_back(Request);
  return Firmware.Log("StartRequest", &gEfiI2cMasterProtocolGuid, Args, Request.Result);
}

}  // namespace

SimI2cMaster::SimI2cMaster() : Protocol{}, Expander{} {
  Protocol.StartRequest = StartRequest;
  GpioExpanderReset(&Expander);
}

std::ostream &operator<<(std::ostream &Out, const SimI2cOperation &Operation) {
  Out << "{Flags " << Operation.Flags << ", Length " << Operation.LengthInBytes << ", Bytes";
  for (UINT8 Byte : Operation.Bytes) {
    Out << ' ' << std::hex << std::setw(2) << std::setfill('0') << (unsigned)Byte << std::dec;
  }
  return Out << '}';
}
