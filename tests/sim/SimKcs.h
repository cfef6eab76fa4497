// A KCS system interface on the simulated port bus (data 0xCA2, status and
// command 0xCA3), behaving as QEMU's isa-ipmi-kcs does in front of a BMC,
// with the BMC's answers, and its faults, scripted by the test.
//
//   SimHardware Hw;
//   SimKcs Kcs(Hw);                                          // attaches itself
//   Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00, 0x01, 0x05, 0x80, 0x80, 0, 0, 0}));
//   Kcs.Reply(SimKcsReply::NoAnswer());                      // the next request: silence
//   ... run driver code ...
//   EXPECT_EQ(Kcs.Requests()[0], (std::vector<UINT8>{0x00, 0x09, 0x05, 0x00, 0x00}));
//   EXPECT_TRUE(Kcs.Faults().empty());
//
// What the host sees, as QEMU shows it (status: bits 7..6 the state, 0 idle,
// 1 read, 2 write, 3 error; bit 1 IBF; bit 0 OBF):
// - every byte or control code the host writes is taken at once (IBF clear)
//   and answered with OBF set over a dummy byte, which the host reads away;
//   WRITE_START (0x61) moves idle to write, WRITE_END (0x62) marks the next
//   data byte as the last;
// - after the last byte IBF stays set until the BMC's response arrives; then
//   the read state offers it byte by byte, each READ (0x68) written to the
//   data register bringing the next, and the one after the last returns the
//   interface to idle with a dummy byte, which the host must read too;
// - GET_STATUS/ABORT (0x60), taken even while IBF is set, drops any awaited
//   response and enters the error state (status code 0x01; in the error
//   state already, it changes nothing); there, a data write moves to the
//   read state and offers the status code; READ then ends in idle;
// - a control code out of place enters the error state (status code 0x02).
// The BMC answers each request with the next scripted reply, in order; the
// reply also scripts the faults of its whole transaction, the request's
// bytes included. Recorded as faults: a request with no reply left
// (answered by silence), a write while IBF is set (but the abort), a write
// while OBF is set, whose byte the host never read, and a data byte other
// than 00h in the error state (the error exit writes 00h).
#pragma once

#include <Base.h>

#include <deque>
#include <string>
#include <vector>

#include "SimHardware.h"

struct SimKcsReply {
  enum Kind {
    Bytes,
    Silence,
    Hang,
    ErrorState,
    ErrorInWrite,
    AbortThenSilent,
    ExitRefused,
    ErrorThenVanish,
  };
  Kind What = Bytes;
  std::vector<UINT8> Message;  // NetFn/LUN, command, completion code, data
  unsigned DelayPolls = 0;     // status reads after the request before it arrives
  // Each byte the read state offers (response, status code, closing dummy)
  // raises OBF only at this many-th status read after the host asked for it.
  unsigned LateObfPolls = 0;
  // IBF held for HeldPolls status reads after the HeldAfter-th request byte
  // (1 = the first data byte), whose dummy comes when it clears; once, not
  // again when the request is written again.
  unsigned HeldAfter = 0;
  unsigned HeldPolls = 0;
  unsigned ErrorAfter = 0;  // ErrorInWrite: the error state after this request byte

  static SimKcsReply Answer(std::vector<UINT8> Message, unsigned DelayPolls = 0) {
    return {Bytes, std::move(Message), DelayPolls};
  }
  // The BMC never answers: IBF stays set until the host aborts.
  static SimKcsReply NoAnswer() { return {Silence, {}, 0}; }
  // The BMC stops: IBF stays set whatever the host writes, abort included.
  static SimKcsReply Hung() { return {Hang, {}, 0}; }
  // The interface goes to its error state in place of the response.
  static SimKcsReply Error() { return {ErrorState, {}, 0}; }
  // The interface goes to its error state (status code 0xFF) after request
  // byte Byte (1-based), as a BMC that drops a request half written.
  static SimKcsReply ErrorInRequest(unsigned Byte) {
    SimKcsReply Reply{ErrorInWrite, {}, 0};
    Reply.ErrorAfter = Byte;
    return Reply;
  }
  // No response; the abort is taken (error state, IBF clear), then the BMC
  // goes silent: the next write holds IBF for ever.
  static SimKcsReply AbortThenGone() { return {AbortThenSilent, {}, 0}; }
  // No response; the abort is taken, but the data byte after it leaves the
  // interface in the error state, a dummy offered: the status code never comes.
  static SimKcsReply ErrorExitRefused() { return {ExitRefused, {}, 0}; }
  // The error state in place of the response, then the interface is gone
  // from the bus: every read after that one reads 0xFF.
  static SimKcsReply ErrorThenGoneFromBus() { return {ErrorThenVanish, {}, 0}; }

  SimKcsReply LateObf(unsigned Polls) const {
    SimKcsReply Copy = *this;
    Copy.LateObfPolls = Polls;
    return Copy;
  }
  SimKcsReply IbfHeld(unsigned AfterByte, unsigned Polls) const {
    SimKcsReply Copy = *this;
    Copy.HeldAfter = AfterByte;
    Copy.HeldPolls = Polls;
    return Copy;
  }
};

class SimKcs : public SimPortDevice {
 public:
  static constexpr UINT16 kDataPort = 0xCA2;
  static constexpr UINT16 kStatusPort = 0xCA3;
  static constexpr UINT8 kStatusAborted = 0x01;
  static constexpr UINT8 kStatusIllegalControl = 0x02;
  static constexpr UINT8 kStatusUnspecified = 0xFF;

  explicit SimKcs(SimHardware &Hardware);
  ~SimKcs() override;
  SimKcs(const SimKcs &) = delete;
  SimKcs &operator=(const SimKcs &) = delete;

  void Reply(SimKcsReply Next) { mReplies.push_back(std::move(Next)); }
  // A byte left in the output buffer (OBF set) by an earlier user.
  void StaleByte(UINT8 Byte) { Offer(Byte, 0); }

  // Every request the host completed, as written.
  const std::vector<std::vector<UINT8>> &Requests() const { return mRequests; }
  unsigned StatusReads() const { return mStatusReads; }
  unsigned Aborts() const { return mAborts; }
  UINT8 Status() const { return mStatus; }
  const std::vector<std::string> &Faults() const { return mFaults; }

  UINT8 PortRead(UINT16 Port) override;
  void PortWrite(UINT16 Port, UINT8 Value) override;

 private:
  UINT8 State() const { return (UINT8)(mStatus >> 6); }
  void SetState(UINT8 State) { mStatus = (UINT8)((mStatus & 0x3F) | (State << 6)); }
  // Offers Byte with OBF, at once or at the LatePolls-th status read.
  void Offer(UINT8 Byte, unsigned LatePolls);
  void EnterError(UINT8 StatusCode);
  void Read();  // a READ in the read state
  void Deliver();
  void TakeByte(UINT8 Value);
  const SimKcsReply *Next() const { return mReplies.empty() ? nullptr : &mReplies.front(); }

  SimHardware &mHardware;
  UINT8 mStatus = 0;
  UINT8 mDataOut = 0;
  UINT8 mLateByte = 0;
  unsigned mLatePolls = 0;  // status reads before mLateByte is offered; 0: none due
  unsigned mHeldPolls = 0;  // status reads before a held IBF clears; 0: not held
  bool mGone = false;       // after AbortThenGone's abort
  bool mRefuseExit = false;  // after ErrorExitRefused's abort
  bool mVanishing = false;   // ErrorThenGoneFromBus: gone from the next read
  bool mVanished = false;
  bool mWriteEnd = false;
  std::vector<UINT8> mIn;
  std::vector<UINT8> mOut;
  size_t mOutPos = 0;
  bool mAwaiting = false;  // IBF held for a response
  SimKcsReply mPending;    // the reply of the last request, faults and all
  std::deque<SimKcsReply> mReplies;
  std::vector<std::vector<UINT8>> mRequests;
  unsigned mStatusReads = 0;
  unsigned mAborts = 0;
  std::vector<std::string> mFaults;
};
