#include "SimKcs.h"

#include <cstdio>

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

void SimKcs::Offer(UINT8 Byte, unsigned LatePolls) {
  if (LatePolls == 0) {
    mDataOut = Byte;
    mStatus |= kObf;
    mLatePolls = 0;
  } else {
    mLateByte = Byte;
    mLatePolls = LatePolls;
  }
}

void SimKcs::EnterError(UINT8 StatusCode) {
  mAwaiting = false;
  mHeldPolls = 0;
  mLatePolls = 0;
  mOut = {StatusCode};
  mOutPos = 0;
  SetState(kError);
  mStatus &= (UINT8)~kIbf;
}

void SimKcs::Read() {
  if (mOutPos >= mOut.size()) {
    SetState(kIdle);
    Offer(0x00, mPending.LateObfPolls);
  } else {
    Offer(mOut[mOutPos++], mPending.LateObfPolls);
  }
}

void SimKcs::Deliver() {
  mAwaiting = false;
  mStatus &= (UINT8)~kIbf;
  if (mPending.What == SimKcsReply::ErrorState || mPending.What == SimKcsReply::ErrorInWrite ||
      mPending.What == SimKcsReply::ErrorThenVanish) {
    EnterError(kStatusUnspecified);
    Offer(0x00, 0);
    mVanishing = mPending.What == SimKcsReply::ErrorThenVanish;
    return;
  }
  mOut = mPending.Message;
  mOutPos = 0;
  SetState(kRead);
  Read();
}

UINT8 SimKcs::PortRead(UINT16 Port) {
  if (mVanishing && Port == kStatusPort) {
    mVanished = true;
  }
  if (mVanished) {
    return 0xFF;  // an empty bus
  }
  if (Port == kDataPort) {
    mStatus &= (UINT8)~kObf;
    return mDataOut;
  }
  mStatusReads++;
  bool Answers = mPending.What != SimKcsReply::Silence && mPending.What != SimKcsReply::Hang &&
                 mPending.What != SimKcsReply::AbortThenSilent &&
                 mPending.What != SimKcsReply::ExitRefused;
  if (mAwaiting && Answers) {
    if (mPending.DelayPolls == 0) {
      Deliver();
    } else {
      mPending.DelayPolls--;
    }
  } else if (mHeldPolls > 0 && --mHeldPolls == 0) {
    mStatus &= (UINT8)~kIbf;
    Offer(0x00, 0);
  }
  if (mLatePolls > 0 && --mLatePolls == 0) {
    mDataOut = mLateByte;
    mStatus |= kObf;
  }
  return mStatus;
}

// A data byte in the write state, with the faults its reply scripts.
void SimKcs::TakeByte(UINT8 Value) {
  mIn.push_back(Value);
  const SimKcsReply *Reply = Next();
  unsigned Count = (unsigned)mIn.size();
  if (Reply != nullptr && Reply->What == SimKcsReply::ErrorInWrite && Reply->ErrorAfter == Count) {
    mPending = *Reply;
    mReplies.pop_front();
    EnterError(kStatusUnspecified);
    Offer(0x00, 0);
    return;
  }
  if (!mWriteEnd) {
    if (Reply != nullptr && Reply->HeldPolls != 0 && Reply->HeldAfter == Count) {
      mStatus |= kIbf;
      mHeldPolls = Reply->HeldPolls;
      mReplies.front().HeldPolls = 0;  // once: a request written again goes through
    } else {
      Offer(0x00, 0);
    }
    return;
  }
  mWriteEnd = false;
  mRequests.push_back(mIn);
  mStatus |= kIbf;
  mAwaiting = true;
  if (Reply == nullptr) {
    mFaults.push_back("a request with no reply scripted");
    mPending = SimKcsReply::NoAnswer();
  } else {
    mPending = *Reply;
    mReplies.pop_front();
  }
}

void SimKcs::PortWrite(UINT16 Port, UINT8 Value) {
  if (mVanished) {
    return;
  }
  if (mGone) {
    mStatus |= kIbf;
    return;
  }
  if (mAwaiting && mPending.What == SimKcsReply::Hang) {
    return;
  }
  if ((mStatus & kIbf) != 0 && !(Port == kStatusPort && Value == kAbort)) {
    mFaults.push_back("write while IBF is set");
    return;
  }
  if ((mStatus & kObf) != 0) {
    mFaults.push_back("write while OBF is set: a byte the host never read");
  }
  if (Port == kStatusPort) {
    if (Value == kAbort) {
      mAborts++;
      if (State() != kError) {
        bool Gone = mAwaiting && mPending.What == SimKcsReply::AbortThenSilent;
        bool Refuse = mAwaiting && mPending.What == SimKcsReply::ExitRefused;
        EnterError(kStatusAborted);
        Offer(0x00, 0);
        mGone = Gone;
        mRefuseExit = Refuse;
      }
      return;
    }
    if (State() == kIdle && Value == kWriteStart) {
      SetState(kWrite);
      mIn.clear();
      mWriteEnd = false;
      Offer(0x00, 0);
    } else if (State() == kWrite && Value == kWriteEnd) {
      mWriteEnd = true;
      Offer(0x00, 0);
    } else if (State() != kError) {
      EnterError(kStatusIllegalControl);
      Offer(0x00, 0);
    }
    return;
  }

  switch (State()) {
    case kWrite:
      TakeByte(Value);
      break;
    case kRead:
      if (Value == kReadCode) {
        Read();
      } else {
        EnterError(kStatusIllegalControl);
        Offer(0x00, 0);
      }
      break;
    case kError:
      if (Value != 0x00) {
        char Fault[64];
        snprintf(Fault, sizeof(Fault), "data byte %02X in the error state, not 00h", Value);
        mFaults.push_back(Fault);
      }
      if (mRefuseExit) {
        Offer(0x00, 0);
        break;
      }
      SetState(kRead);
      Read();
      break;
    default:
      break;  // idle: a data byte means nothing
  }
}
