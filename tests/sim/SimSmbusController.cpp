#include "SimSmbusController.h"

#include <cstdio>

namespace {
constexpr UINT16 kIntelVendorId = 0x8086;
constexpr UINT16 kIch9SmbusDeviceId = 0x2930;
constexpr UINT8 kEndingBits = ICH9_SMBUS_HST_STS_FAILED | ICH9_SMBUS_HST_STS_BUS_ERR |
                              ICH9_SMBUS_HST_STS_DEV_ERR | ICH9_SMBUS_HST_STS_INTR;
}  // namespace

std::ostream &operator<<(std::ostream &Out, const SimSmbusTransaction &Transaction) {
  char Text[96];
  std::snprintf(Text, sizeof(Text), "{%02X %s SMB_CMD %u cmd %02X data %02X ending %02X}",
                Transaction.Address, Transaction.Read ? "read" : "write", Transaction.Protocol,
                Transaction.Command, Transaction.Data, Transaction.Ending);
  return Out << Text;
}

SimSmbusController::SimSmbusController(SimHardware &Hardware, UINT16 IoBase)
    : mHardware(Hardware), mIoBase(IoBase) {
  UINT8 *Cfg = Hardware.AddPciFunction(0, 0x1F, 3);
  Put16(Cfg + 0x00, kIntelVendorId);
  Put16(Cfg + 0x02, kIch9SmbusDeviceId);
  Cfg[ICH9_SMBUS_SCC] = ICH9_SMBUS_SCC_SMBUS;
  Cfg[ICH9_SMBUS_BCC] = ICH9_SMBUS_BCC_SERIAL;
  Put32(Cfg + ICH9_SMBUS_SMB_BASE, (UINT32)IoBase | ICH9_SMBUS_SMB_BASE_IOSI);
  Hardware.AttachPortDevice(IoBase, ICH9_SMBUS_IO_SIZE, this);
}

SimSmbusController::~SimSmbusController() { mHardware.DetachPortDevice(this); }

void SimSmbusController::BusyNow(unsigned Reads) {
  mStatus |= ICH9_SMBUS_HST_STS_HOST_BUSY;
  mOwnTransaction = false;
  mUntilKill = Reads == ~0u;
  mBusyLeft = Reads;
}

bool SimSmbusController::Decoded() {
  const UINT8 *Cfg = Config();
  bool On = Cfg != nullptr && (Cfg[ICH9_SMBUS_PCICMD] & ICH9_SMBUS_PCICMD_IOSE) != 0 &&
            (Cfg[ICH9_SMBUS_HOSTC] & ICH9_SMBUS_HOSTC_HST_EN) != 0 &&
            (Cfg[ICH9_SMBUS_HOSTC] & ICH9_SMBUS_HOSTC_I2C_EN) == 0;
  if (!On) {
    mFaultsSeen.push_back("register access while the controller is not decoded");
  }
  return On;
}

UINT8 SimSmbusController::PortRead(UINT16 Port) {
  if (!Decoded()) {
    return 0xFF;
  }
  switch (Port - mIoBase) {
    case ICH9_SMBUS_HST_STS: {
      mStatusReads++;
      if (mIdleLeft > 0 && --mIdleLeft == 0) {
        mStatus |= ICH9_SMBUS_HST_STS_HOST_BUSY;  // shows from the next read
        return mStatus & (UINT8)~ICH9_SMBUS_HST_STS_HOST_BUSY;
      }
      if (mIdleLeft > 0) {
        return mStatus;
      }
      UINT8 Value = mStatus;
      mStatus |= ICH9_SMBUS_HST_STS_INUSE;
      if ((mStatus & ICH9_SMBUS_HST_STS_HOST_BUSY) != 0 && !mUntilKill && !mForever) {
        if (mBusyLeft > 0) {
          mBusyLeft--;
        }
        if (mBusyLeft == 0) {
          if (mOwnTransaction) {
            mData0 = mPendingData;
            Finish(mTransactions.back().Ending);
          } else {
            mStatus &= (UINT8)~ICH9_SMBUS_HST_STS_HOST_BUSY;
          }
        }
      }
      return Value;
    }
    case ICH9_SMBUS_HST_CNT: return (UINT8)(mControl & ~ICH9_SMBUS_HST_CNT_START);
    case ICH9_SMBUS_HST_CMD: return mCommand;
    case ICH9_SMBUS_XMIT_SLVA: return mSlave;
    case ICH9_SMBUS_HST_D0: return mData0;
    case ICH9_SMBUS_HST_D1: return mData1;
    default: return 0;
  }
}

void SimSmbusController::PortWrite(UINT16 Port, UINT8 Value) {
  if (!Decoded()) {
    return;
  }
  bool Busy = (mStatus & ICH9_SMBUS_HST_STS_HOST_BUSY) != 0;
  switch (Port - mIoBase) {
    case ICH9_SMBUS_HST_STS:
      mStatus &= (UINT8)~(Value & ~ICH9_SMBUS_HST_STS_HOST_BUSY);
      break;
    case ICH9_SMBUS_HST_CNT:
    {
      // KILL set by an earlier write and not taken back holds off this START.
      bool KillHeld = (mControl & ICH9_SMBUS_HST_CNT_KILL) != 0;
      if ((Value & ICH9_SMBUS_HST_CNT_KILL) != 0) {
        Kill();
      }
      mControl = (UINT8)(Value & ~ICH9_SMBUS_HST_CNT_START);
      if ((Value & ICH9_SMBUS_HST_CNT_START) != 0) {
        Start(Value, KillHeld);
      }
      break;
    }
    case ICH9_SMBUS_HST_CMD:
    case ICH9_SMBUS_HST_D0:
      if (Busy) {
        mFaultsSeen.push_back("HST_CMD or HST_D0 written while a transaction runs");
      }
      (Port - mIoBase == ICH9_SMBUS_HST_CMD ? mCommand : mData0) = Value;
      break;
    case ICH9_SMBUS_XMIT_SLVA: mSlave = Value; break;
    case ICH9_SMBUS_HST_D1: mData1 = Value; break;
    default: mFaultsSeen.push_back("write to a register the model does not hold"); break;
  }
}

void SimSmbusController::Kill() {
  mKills++;
  if ((mStatus & ICH9_SMBUS_HST_STS_HOST_BUSY) == 0 || mForever) {
    return;
  }
  mUntilKill = false;
  mBusyLeft = 0;
  mStatus = (UINT8)((mStatus & ~ICH9_SMBUS_HST_STS_HOST_BUSY) | ICH9_SMBUS_HST_STS_FAILED);
  if (mOwnTransaction) {
    mTransactions.back().Ending = ICH9_SMBUS_HST_STS_FAILED;
  }
}

void SimSmbusController::Start(UINT8 Control, bool KillHeld) {
  if ((mStatus & ICH9_SMBUS_HST_STS_HOST_BUSY) != 0) {
    mFaultsSeen.push_back("START while a transaction runs");
    return;
  }
  if ((Control & ICH9_SMBUS_HST_CNT_KILL) != 0 || KillHeld) {
    mFaultsSeen.push_back("START while KILL is set");
    return;
  }
  if ((mStatus & kEndingBits) != 0) {
    mFaultsSeen.push_back("START over status bits an earlier transaction left");
  }
  SimSmbusFault Fault = SimSmbusFault::None;
  if (!mFaults.empty()) {
    Fault = mFaults.front();
    mFaults.pop_front();
  }
  UINT8 Protocol = (UINT8)((Control & ICH9_SMBUS_HST_CNT_SMB_CMD_MASK) >>
                           ICH9_SMBUS_HST_CNT_SMB_CMD_SHIFT);
  UINT8 Address = (UINT8)(mSlave >> 1);
  bool Read = (mSlave & ICH9_SMBUS_XMIT_SLVA_RW) != 0;
  UINT8 Ending = ICH9_SMBUS_HST_STS_INTR;
  bool Present = Address >= kFirstEeprom && Address < kFirstEeprom + Eeprom.size();
  UINT8 Data = mData0;
  if (Fault == SimSmbusFault::BusError) {
    Ending = ICH9_SMBUS_HST_STS_BUS_ERR;
  } else if (Fault == SimSmbusFault::Failed) {
    Ending = ICH9_SMBUS_HST_STS_FAILED;
  } else if (Protocol != ICH9_SMBUS_CMD_BYTE && Protocol != ICH9_SMBUS_CMD_BYTE_DATA) {
    mFaultsSeen.push_back("a protocol the model does not carry");
    Ending = ICH9_SMBUS_HST_STS_DEV_ERR;
  } else if (!Present) {
    Ending = ICH9_SMBUS_HST_STS_DEV_ERR;
  } else {
    size_t Device = Address - kFirstEeprom;
    UINT8 &At = Offset[Device];
    if (Protocol == ICH9_SMBUS_CMD_BYTE_DATA || !Read) {
      At = mCommand;  // Write Byte, Read Byte, Send Byte: the command sets the offset
    }
    if (Protocol == ICH9_SMBUS_CMD_BYTE_DATA && !Read) {
      Eeprom[Device][At++] = mData0;
    } else if (Read) {
      Data = Eeprom[Device][At++];
    }
  }
  UINT8 OldData = mData0;
  if (Read && (Ending & ICH9_SMBUS_HST_STS_INTR) != 0) {
    mData0 = Data;
  }
  // Only what goes on the bus: Receive Byte sends no command, Send Byte and
  // Read Byte no data.
  bool CommandSent = Protocol != ICH9_SMBUS_CMD_BYTE || !Read;
  bool DataCarried =
      Read ? (Ending & ICH9_SMBUS_HST_STS_INTR) != 0 : Protocol == ICH9_SMBUS_CMD_BYTE_DATA;
  mTransactions.push_back({Address, Read, Protocol, CommandSent ? mCommand : (UINT8)0,
                           DataCarried ? mData0 : (UINT8)0, Ending});
  mOwnTransaction = true;
  if (Fault == SimSmbusFault::StuckBusy || Fault == SimSmbusFault::StuckBusyForever) {
    mTransactions.back().Ending = 0;
    mStatus |= ICH9_SMBUS_HST_STS_HOST_BUSY;
    mUntilKill = true;
    mForever = Fault == SimSmbusFault::StuckBusyForever;
    return;
  }
  if (mBusyFor > 0) {
    mPendingData = mData0;
    mData0 = OldData;
    mBusyLeft = mBusyFor;
    mBusyFor = 0;
    mIdleLeft = mIdleFirst;
    mIdleFirst = 0;
    if (mIdleLeft == 0) {
      mStatus |= ICH9_SMBUS_HST_STS_HOST_BUSY;
    }
    return;
  }
  Finish(Ending);
}

void SimSmbusController::Finish(UINT8 Ending) {
  mStatus = (UINT8)((mStatus & ~ICH9_SMBUS_HST_STS_HOST_BUSY) | Ending);
}
