#include "SimKcs.h"

namespace {
constexpr UINT8 kIbf = 0x02;
constexpr UINT8 kObf = 0x01;
constexpr UINT8 kIdle = 0, kRead = 1, kWrite = 2, kError = 3;
constexpr UINT8 kAbort = 0x60, kWriteStart = 0x61, kWriteEnd = 0x62, kReadCode = 0x68;
}  // namespace

SimKcs::SimKcs(SimHardware &Hardware) : mHardware(Hardware) {
  mHardware.AttachPortDevice(kDataPort, 2, this);
}

SimKcs::~SimKcs() { mHardware.DetachPortDevice(this); }

void SimKcs::Offer(UINT8 Byte) {
  mDataOut = Byte;
  mStatus |= kObf;
}

void SimKcs::EnterError(UINT8 StatusCode) {
  mAwaiting = false;
  mOut = {StatusCode};
  mOutPos = 0;
  SetState(kError);
  mStatus &= (UINT8)~kIbf;
}

void SimKcs::Read() {
  if (mOutPos >= mOut.size()) {
    SetState(kIdle);
    Offer(0x00);
  } else {
    Offer(mOut[mOutPos++]);
  }
}

void SimKcs::Deliver() {
  mAwaiting = false;
  mStatus &= (UINT8)~kIbf;
  if (mPending.What == SimKcsReply::ErrorState) {
    EnterError(0xFF);  // unspecified
    return;
  }
  mOut = mPending.Message;
  mOutPos = 0;
  SetState(kRead);
  Read();
}

UINT8 SimKcs::PortRead(UINT16 Port) {
  if (Port == kDataPort) {
    mStatus &= (UINT8)~kObf;
    return mDataOut;
  }
  mStatusReads++;
  if (mAwaiting && mPending.What != SimKcsReply::Silence && mPending.What != SimKcsReply::Hang) {
    if (mPending.DelayPolls == 0) {
      Deliver();
    } else {
      mPending.DelayPolls--;
    }
  }
  return mStatus;
}

void SimKcs::PortWrite(UINT16 Port, UINT8 Value) {
  if (mAwaiting && mPending.What == SimKcsReply::Hang) {
    return;
  }
  if ((mStatus & kIbf) != 0 && !(Port == kStatusPort && Value == kAbort)) {
    mFaults.push_back("write while IBF is set");
    return;
  }
  if (Port == kStatusPort) {
    if (Value == kAbort) {
      if (State() != kError) {
        mAborts++;
        EnterError(kStatusAborted);
        Offer(0x00);
      } else {
        mAborts++;
      }
      return;
    }
    if (State() == kIdle && Value == kWriteStart) {
      SetState(kWrite);
      mIn.clear();
      mWriteEnd = false;
      Offer(0x00);
    } else if (State() == kWrite && Value == kWriteEnd) {
      mWriteEnd = true;
      Offer(0x00);
    } else if (State() != kError) {
      EnterError(kStatusIllegalControl);
      Offer(0x00);
    }
    return;
  }

  switch (State()) {
    case kWrite:
      mIn.push_back(Value);
      if (!mWriteEnd) {
        Offer(0x00);
        break;
      }
      mWriteEnd = false;
      mRequests.push_back(mIn);
      mStatus |= kIbf;
      mAwaiting = true;
      if (mReplies.empty()) {
        mFaults.push_back("a request with no reply scripted");
        mPending = SimKcsReply::NoAnswer();
      } else {
        mPending = mReplies.front();
        mReplies.pop_front();
      }
      break;
    case kRead:
      if (Value == kReadCode) {
        Read();
      } else {
        EnterError(kStatusIllegalControl);
        Offer(0x00);
      }
      break;
    case kError:
      SetState(kRead);
      Read();
      break;
    default:
      break;  // idle: a data byte means nothing
  }
}
