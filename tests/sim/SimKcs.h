// A KCS system interface on the simulated port bus (data 0xCA2, status and
// command 0xCA3), behaving as QEMU's isa-ipmi-kcs does in front of a BMC,
// with the BMC's answers scripted by the test.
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
//   interface to idle with a dummy byte;
// - GET_STATUS/ABORT (0x60), taken even while IBF is set, drops any awaited
//   response and enters the error state (status code 0x01; in the error
//   state already, it changes nothing); there, a data write moves to the
//   read state and offers the status code; READ then ends in idle;
// - a control code out of place enters the error state (status code 0x02).
// The BMC answers each request with the next scripted reply, in order. A
// request with none left is answered by silence and recorded as a fault, as
// is any other write while IBF is set.
#pragma once

#include <Base.h>

#include <deque>
#include <string>
#include <vector>

#include "SimHardware.h"

struct SimKcsReply {
  enum Kind { Bytes, Silence, Hang, ErrorState };
  Kind What = Bytes;
  std::vector<UINT8> Message;  // NetFn/LUN, command, completion code, data
  unsigned DelayPolls = 0;     // status reads after the request before it arrives

  static SimKcsReply Answer(std::vector<UINT8> Message, unsigned DelayPolls = 0) {
    return {Bytes, std::move(Message), DelayPolls};
  }
  // The BMC never answers: IBF stays set until the host aborts.
  static SimKcsReply NoAnswer() { return {Silence, {}, 0}; }
  // The BMC stops: IBF stays set whatever the host writes, abort included.
  static SimKcsReply Hung() { return {Hang, {}, 0}; }
  // The interface goes to its error state in place of the response.
  static SimKcsReply Error() { return {ErrorState, {}, 0}; }
};

class SimKcs : public SimPortDevice {
 public:
  static constexpr UINT16 kDataPort = 0xCA2;
  static constexpr UINT16 kStatusPort = 0xCA3;
  static constexpr UINT8 kStatusAborted = 0x01;
  static constexpr UINT8 kStatusIllegalControl = 0x02;

  explicit SimKcs(SimHardware &Hardware);
  ~SimKcs() override;
  SimKcs(const SimKcs &) = delete;
  SimKcs &operator=(const SimKcs &) = delete;

  void Reply(SimKcsReply Next) { mReplies.push_back(std::move(Next)); }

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
  void Offer(UINT8 Byte);
  void EnterError(UINT8 StatusCode);
  void Read();  // a READ in the read state
  void Deliver();

  SimHardware &mHardware;
  UINT8 mStatus = 0;
  UINT8 mDataOut = 0;
  bool mWriteEnd = false;
  std::vector<UINT8> mIn;
  std::vector<UINT8> mOut;
  size_t mOutPos = 0;
  bool mAwaiting = false;  // IBF held for a response
  SimKcsReply mPending;
  std::deque<SimKcsReply> mReplies;
  std::vector<std::vector<UINT8>> mRequests;
  unsigned mStatusReads = 0;
  unsigned mAborts = 0;
  std::vector<std::string> mFaults;
};
