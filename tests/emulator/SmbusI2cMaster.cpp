#include "SmbusI2cMaster.h"

#include <DriverSupport.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PciEnumerationComplete.h>

#include "EmulatorSupport.h"
#include "Ich9Smbus.h"

#define PCI_VENDOR_ID_NONE 0xFFFF  // an absent function reads all ones

// Written to HST_STS to clear the results of an earlier transaction.
#define SMBUS_HST_STS_RESULTS                                                                \
  (ICH9_SMBUS_HST_STS_BYTE_DONE | ICH9_SMBUS_HST_STS_FAILED | ICH9_SMBUS_HST_STS_BUS_ERR |  \
   ICH9_SMBUS_HST_STS_DEV_ERR | ICH9_SMBUS_HST_STS_INTR)
// Written at the end: the results, and INUSE, the semaphore the first read
// of HST_STS took, given back so the operating system's driver finds it free.
#define SMBUS_HST_STS_CLEAR (SMBUS_HST_STS_RESULTS | ICH9_SMBUS_HST_STS_INUSE)
// The bits by which a started transaction ends.
#define SMBUS_HST_STS_DONE                                                                  \
  (ICH9_SMBUS_HST_STS_FAILED | ICH9_SMBUS_HST_STS_BUS_ERR | ICH9_SMBUS_HST_STS_DEV_ERR |    \
   ICH9_SMBUS_HST_STS_INTR)

static_assert((UINT64)SMBUS_POLL_LIMIT * SMBUS_POLL_INTERVAL_US <= 25000,
              "a wait lasts 25 ms at most");

// What the controller is asked to carry out for one request packet.
typedef struct {
  UINT8 Command;     // SMB_CMD: ICH9_SMBUS_CMD_BYTE or ICH9_SMBUS_CMD_BYTE_DATA
  BOOLEAN Read;      // XMIT_SLVA's R/W bit
  BOOLEAN HasCommandByte;  // HST_CMD is sent
  UINT8 CommandByte;
  BOOLEAN HasData;   // HST_D0 is sent (Write Byte)
  UINT8 Data;
  UINT8 *ReadInto;   // the read operation's buffer
} SMBUS_TRANSACTION;

static UINT8 HstStatus(UINT16 IoBase) { return IoRead8(IoBase + ICH9_SMBUS_HST_STS); }

// Polls HST_STS until (Status & Mask) == Want; *Status is the last value read.
static EFI_STATUS SmbusWait(UINT16 IoBase, UINT8 Mask, UINT8 Want, UINT8 *Status) {
  for (UINTN Poll = 0; Poll < SMBUS_POLL_LIMIT; Poll++) {
    *Status = HstStatus(IoBase);
    if ((*Status & Mask) == Want) {
      return EFI_SUCCESS;
    }
    // Without a timer (Stall failing) the count alone bounds the wait.
    gBS->Stall(SMBUS_POLL_INTERVAL_US);
  }
  return EFI_TIMEOUT;
}

// Waits for a started transaction to end: HOST_BUSY clear and one of the
// ending bits set (HOST_BUSY may not be up yet at the first read).
static EFI_STATUS SmbusWaitDone(UINT16 IoBase, UINT8 *Status) {
  for (UINTN Poll = 0; Poll < SMBUS_POLL_LIMIT; Poll++) {
    *Status = HstStatus(IoBase);
    if ((*Status & ICH9_SMBUS_HST_STS_HOST_BUSY) == 0 && (*Status & SMBUS_HST_STS_DONE) != 0) {
      return EFI_SUCCESS;
    }
    gBS->Stall(SMBUS_POLL_INTERVAL_US);
  }
  return EFI_TIMEOUT;
}

// Stops whatever runs (KILL), waits for HOST_BUSY to drop, takes KILL back
// (the controller starts nothing while it is set) and clears the status.
// TRUE when the controller is idle afterwards.
static BOOLEAN SmbusKill(UINT16 IoBase) {
  IoWrite8(IoBase + ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_KILL);
  UINT8 Status;
  EFI_STATUS Idle = SmbusWait(IoBase, ICH9_SMBUS_HST_STS_HOST_BUSY, 0, &Status);
  IoWrite8(IoBase + ICH9_SMBUS_HST_CNT, 0);
  IoWrite8(IoBase + ICH9_SMBUS_HST_STS, SMBUS_HST_STS_CLEAR);
  return !EFI_ERROR(Idle);
}

// Reads the packet as one of the four shapes; touches nothing.
static EFI_STATUS SmbusShape(const EFI_I2C_REQUEST_PACKET *Packet, SMBUS_TRANSACTION *Transaction) {
  UINTN Count = Packet->OperationCount;
  if (Count != 1 && Count != 2) {
    return EFI_UNSUPPORTED;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_I2C_OPERATION *Operation = &Packet->Operation[Index];
    if ((Operation->Flags & ~I2C_FLAG_READ) != 0) {
      return EFI_UNSUPPORTED;  // SMBus protocol flags, PEC: not carried
    }
    if (Operation->LengthInBytes == 0 || Operation->LengthInBytes > 2) {
      return EFI_UNSUPPORTED;
    }
    if (Operation->Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  const EFI_I2C_OPERATION *First = &Packet->Operation[0];
  BOOLEAN FirstRead = (First->Flags & I2C_FLAG_READ) != 0;
  *Transaction = {};
  if (Count == 2) {
    // Read Byte: the command written, a repeated START, one byte read.
    const EFI_I2C_OPERATION *Second = &Packet->Operation[1];
    if (FirstRead || First->LengthInBytes != 1 || (Second->Flags & I2C_FLAG_READ) == 0 ||
        Second->LengthInBytes != 1) {
      return EFI_UNSUPPORTED;
    }
    *Transaction = {ICH9_SMBUS_CMD_BYTE_DATA, TRUE, TRUE, First->Buffer[0], FALSE, 0,
                    Second->Buffer};
    return EFI_SUCCESS;
  }
  if (FirstRead) {
    if (First->LengthInBytes != 1) {
      return EFI_UNSUPPORTED;
    }
    *Transaction = {ICH9_SMBUS_CMD_BYTE, TRUE, FALSE, 0, FALSE, 0, First->Buffer};  // Receive Byte
    return EFI_SUCCESS;
  }
  if (First->LengthInBytes == 1) {
    *Transaction = {ICH9_SMBUS_CMD_BYTE, FALSE, TRUE, First->Buffer[0], FALSE, 0, nullptr};  // Send Byte
    return EFI_SUCCESS;
  }
  // Write Byte: command, then data.
  *Transaction = {ICH9_SMBUS_CMD_BYTE_DATA, FALSE, TRUE, First->Buffer[0], TRUE, First->Buffer[1],
                  nullptr};
  return EFI_SUCCESS;
}

static EFI_STATUS SmbusRun(UINT16 IoBase, UINTN SlaveAddress, const SMBUS_TRANSACTION *Transaction) {
  // A transaction still running (an earlier one, or another agent's) is
  // waited for; a controller that never comes free is killed.
  UINT8 Status;
  if (EFI_ERROR(SmbusWait(IoBase, ICH9_SMBUS_HST_STS_HOST_BUSY, 0, &Status))) {
    SmbusKill(IoBase);
    return EFI_TIMEOUT;
  }
  IoWrite8(IoBase + ICH9_SMBUS_HST_STS, SMBUS_HST_STS_RESULTS);
  IoWrite8(IoBase + ICH9_SMBUS_XMIT_SLVA,
           (UINT8)((SlaveAddress << 1) | (Transaction->Read ? ICH9_SMBUS_XMIT_SLVA_RW : 0)));
  if (Transaction->HasCommandByte) {
    IoWrite8(IoBase + ICH9_SMBUS_HST_CMD, Transaction->CommandByte);
  }
  if (Transaction->HasData) {
    IoWrite8(IoBase + ICH9_SMBUS_HST_D0, Transaction->Data);
  }
  // Polled: INTREN stays 0.
  IoWrite8(IoBase + ICH9_SMBUS_HST_CNT,
           (UINT8)(ICH9_SMBUS_HST_CNT_START |
                   (Transaction->Command << ICH9_SMBUS_HST_CNT_SMB_CMD_SHIFT)));
  if (EFI_ERROR(SmbusWaitDone(IoBase, &Status))) {
    SmbusKill(IoBase);
    return EFI_TIMEOUT;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  if ((Status & (ICH9_SMBUS_HST_STS_BUS_ERR | ICH9_SMBUS_HST_STS_FAILED)) != 0) {
    Result = EFI_DEVICE_ERROR;
  } else if ((Status & ICH9_SMBUS_HST_STS_DEV_ERR) != 0) {
    Result = EFI_NO_RESPONSE;
  } else if (Transaction->Read) {
    *Transaction->ReadInto = IoRead8(IoBase + ICH9_SMBUS_HST_D0);
  }
  IoWrite8(IoBase + ICH9_SMBUS_HST_STS, SMBUS_HST_STS_CLEAR);
  return Result;
}

static EFI_STATUS SmbusRequest(const SMBUS_I2C_MASTER *Master, UINTN SlaveAddress,
                               const EFI_I2C_REQUEST_PACKET *Packet, EFI_EVENT Event) {
  if (Event != nullptr) {
    return EFI_UNSUPPORTED;  // synchronous only
  }
  if (Packet == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SlaveAddress > SMBUS_I2C_MASTER_MAX_ADDRESS) {
    return EFI_UNSUPPORTED;  // 10-bit addressing among them
  }
  SMBUS_TRANSACTION Transaction;
  EFI_STATUS Status = SmbusShape(Packet, &Transaction);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return SmbusRun(Master->IoBase, SlaveAddress, &Transaction);
}

static EFI_STATUS EFIAPI SmbusStartRequest(const EFI_I2C_MASTER_PROTOCOL *This,
                                           UINTN SlaveAddress,
                                           EFI_I2C_REQUEST_PACKET *RequestPacket,
                                           EFI_EVENT Event, EFI_STATUS *I2cStatus) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      SmbusRequest((const SMBUS_I2C_MASTER *)This, SlaveAddress, RequestPacket, Event);
  I2cLogRequest(SlaveAddress, RequestPacket, Status);
  if (I2cStatus != nullptr) {
    *I2cStatus = Status;
  }
  return Status;
}

// The controller's clock is fixed; a rate no lower than it is granted as it.
static EFI_STATUS EFIAPI SmbusSetBusFrequency(const EFI_I2C_MASTER_PROTOCOL *This,
                                              UINTN *BusClockHertz) {
  if (This == nullptr || BusClockHertz == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*BusClockHertz < SMBUS_I2C_MASTER_BUS_HZ) {
    return EFI_UNSUPPORTED;  // no slower rate to fall back to
  }
  *BusClockHertz = SMBUS_I2C_MASTER_BUS_HZ;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmbusReset(const EFI_I2C_MASTER_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return SmbusKill(((const SMBUS_I2C_MASTER *)This)->IoBase) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Write Byte sends two bytes, Read Byte takes one, three in all with its command.
static const EFI_I2C_CONTROLLER_CAPABILITIES mSmbusCapabilities = {
    sizeof(EFI_I2C_CONTROLLER_CAPABILITIES), 1, 2, 3};

EFI_STATUS SmbusI2cMasterInitialize(SMBUS_I2C_MASTER *Master) {
  UINTN Function = PCI_EXPRESS_LIB_ADDRESS(ICH9_SMBUS_BUS, ICH9_SMBUS_DEVICE, ICH9_SMBUS_FUNCTION, 0);
  if (PciExpressRead16(Function + ICH9_SMBUS_VID) == PCI_VENDOR_ID_NONE ||
      PciExpressRead8(Function + ICH9_SMBUS_BCC) != ICH9_SMBUS_BCC_SERIAL ||
      PciExpressRead8(Function + ICH9_SMBUS_SCC) != ICH9_SMBUS_SCC_SMBUS) {
    return EFI_NOT_FOUND;
  }
  UINT32 SmbBase = PciExpressRead32(Function + ICH9_SMBUS_SMB_BASE);
  UINT16 IoBase = (UINT16)(SmbBase & ICH9_SMBUS_SMB_BASE_BA);
  if ((SmbBase & ICH9_SMBUS_SMB_BASE_IOSI) == 0 || IoBase == 0) {
    return EFI_NOT_READY;
  }
  // The decode first, then the host: its registers answer once both are on.
  PciExpressWrite8(Function + ICH9_SMBUS_PCICMD,
                   (UINT8)(PciExpressRead8(Function + ICH9_SMBUS_PCICMD) | ICH9_SMBUS_PCICMD_IOSE));
  UINT8 Hostc = PciExpressRead8(Function + ICH9_SMBUS_HOSTC);
  Hostc = (UINT8)((Hostc | ICH9_SMBUS_HOSTC_HST_EN) &
                  ~(ICH9_SMBUS_HOSTC_I2C_EN | ICH9_SMBUS_HOSTC_SMB_SMI_EN));
  PciExpressWrite8(Function + ICH9_SMBUS_HOSTC, Hostc);

  Master->Protocol.SetBusFrequency = (VOID *)SmbusSetBusFrequency;
  Master->Protocol.Reset = (VOID *)SmbusReset;
  Master->Protocol.StartRequest = SmbusStartRequest;
  Master->Protocol.I2cControllerCapabilities = &mSmbusCapabilities;
  Master->IoBase = IoBase;
  return EFI_SUCCESS;
}

static EFI_STATUS SmbusInstallNow(SMBUS_I2C_MASTER *Master) {
  EFI_STATUS Status = SmbusI2cMasterInitialize(Master);
  if (EFI_ERROR(Status)) {
    // In the I2C log, where the requests that now fail would have been.
    PortPrint(BOARD_I2C_LOG_PORT, "SMBus host controller at 00:1F.3: %r\n", Status);
    return Status;
  }
  EFI_HANDLE Handle = nullptr;  // a handle of its own, as a controller's would be
  return gBS->InstallProtocolInterface(&Handle, &gEfiI2cMasterProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &Master->Protocol);
}

static VOID EFIAPI SmbusOnPciEnumerationComplete(EFI_EVENT Event, VOID *Context) {
  VOID *Interface;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiPciEnumerationCompleteProtocolGuid, nullptr,
                                    &Interface))) {
    return;
  }
  gBS->CloseEvent(Event);
  SmbusInstallNow((SMBUS_I2C_MASTER *)Context);
}

EFI_STATUS SmbusI2cMasterInstall(SMBUS_I2C_MASTER *Master) {
  VOID *Interface;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiPciEnumerationCompleteProtocolGuid, nullptr,
                                     &Interface))) {
    return SmbusInstallNow(Master);
  }
  // Until the PCI bus driver has run, SMB_BASE holds no range of its choosing.
  EFI_EVENT Event;
  VOID *Registration;
  return RegisterProtocolNotifyEvent(&gEfiPciEnumerationCompleteProtocolGuid,
                                     SmbusOnPciEnumerationComplete, Master, &Event, &Registration);
}
