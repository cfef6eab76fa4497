// The KCS model by hand, byte by byte, as the notes on QEMU's isa-ipmi-kcs
// show it from the guest: the status after each step of a request, the
// response, an abort, and the faults it records.
#include <gtest/gtest.h>

#include <vector>

#include "SimHardware.h"
#include "SimKcs.h"

namespace {

constexpr UINT16 kData = SimKcs::kDataPort;
constexpr UINT16 kStatus = SimKcs::kStatusPort;

class SimKcsTest : public ::testing::Test {
 protected:
  UINT8 Status() { return Hw.PortRead(kStatus); }
  UINT8 Data() { return Hw.PortRead(kData); }

  // WRITE_START, the bytes, WRITE_END before the last: the statuses seen
  // after each write, the dummy byte read away each time.
  std::vector<UINT8> Write(const std::vector<UINT8> &Request) {
    std::vector<UINT8> Seen;
    Hw.PortWrite(kStatus, 0x61);
    Seen.push_back(Status());
    Data();
    for (size_t Index = 0; Index < Request.size(); Index++) {
      if (Index + 1 == Request.size()) {
        Hw.PortWrite(kStatus, 0x62);
        Seen.push_back(Status());
        Data();
      }
      Hw.PortWrite(kData, Request[Index]);
      Seen.push_back(Status());
      if (Index + 1 < Request.size()) {
        Data();
      }
    }
    return Seen;
  }

  SimHardware Hw;
  SimKcs Kcs{Hw};
};

TEST_F(SimKcsTest, ARequestAndItsResponseShowTheStatusesQemuShows) {
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}, 2));
  EXPECT_EQ(Status(), 0x00);  // idle
  // Write state with OBF after each byte; after the last, IBF until the
  // response arrives two status reads later.
  EXPECT_EQ(Write({0x00, 0x09, 0x05}), (std::vector<UINT8>{0x81, 0x81, 0x81, 0x81, 0x82}));
  EXPECT_EQ(Status(), 0x82);
  EXPECT_EQ(Status(), 0x41);  // read state, first byte offered
  std::vector<UINT8> Response;
  while ((Status() >> 6) == 1) {
    Response.push_back(Data());
    Hw.PortWrite(kData, 0x68);
  }
  EXPECT_EQ(Response, (std::vector<UINT8>{0x04, 0x09, 0x00}));
  EXPECT_EQ(Status(), 0x01);  // idle with the dummy byte
  Data();
  EXPECT_EQ(Status(), 0x00);
  EXPECT_EQ(Kcs.Requests(), (std::vector<std::vector<UINT8>>{{0x00, 0x09, 0x05}}));
  EXPECT_TRUE(Kcs.Faults().empty());
}

TEST_F(SimKcsTest, AbortWhileAwaitingAResponseEndsIdleWithTheStatusCode) {
  Kcs.Reply(SimKcsReply::NoAnswer());
  Write({0x00, 0x09});
  for (int Poll = 0; Poll < 100; Poll++) {
    ASSERT_EQ(Status(), 0x82);  // silence: IBF held
  }
  Hw.PortWrite(kStatus, 0x60);
  EXPECT_EQ(Status(), 0xC1);  // error state, OBF
  Data();
  Hw.PortWrite(kData, 0x00);
  EXPECT_EQ(Status(), 0x41);
  EXPECT_EQ(Data(), SimKcs::kStatusAborted);
  Hw.PortWrite(kData, 0x68);
  EXPECT_EQ(Status(), 0x01);
  Data();
  EXPECT_EQ(Status(), 0x00);
  EXPECT_EQ(Kcs.Aborts(), 1u);
  EXPECT_TRUE(Kcs.Faults().empty());
}

TEST_F(SimKcsTest, MisuseIsRecordedOrEntersTheErrorState) {
  // A write while IBF is held, and a request nobody scripted.
  Write({0x00, 0x09});
  Hw.PortWrite(kData, 0x00);
  EXPECT_EQ(Kcs.Faults(), (std::vector<std::string>{"a request with no reply scripted",
                                                     "write while IBF is set"}));
  // A control code out of place: WRITE_END in idle.
  Hw.PortWrite(kStatus, 0x60);  // back to idle by the error exit
  Data();
  Hw.PortWrite(kData, 0x00);
  Data();
  Hw.PortWrite(kData, 0x68);
  Data();
  ASSERT_EQ(Status(), 0x00);
  Hw.PortWrite(kStatus, 0x62);
  EXPECT_EQ(Status() >> 6, 3);
}

TEST_F(SimKcsTest, AHungBmcIgnoresEvenTheAbort) {
  Kcs.Reply(SimKcsReply::Hung());
  Write({0x00, 0x09});
  Hw.PortWrite(kStatus, 0x60);
  EXPECT_EQ(Status(), 0x82);
  EXPECT_EQ(Kcs.Aborts(), 0u);
}

// Each fault a BMC can show, as the host sees it by hand.
TEST_F(SimKcsTest, OutputRaisedLateIsNotThereUntilItIs) {
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}).LateObf(3));
  // Read state at once, the byte only at the third status read.
  EXPECT_EQ(Write({0x00, 0x09}).back(), 0x40);
  EXPECT_EQ(Status(), 0x40);
  EXPECT_EQ(Status(), 0x41);
  EXPECT_EQ(Data(), 0x04);
  Hw.PortWrite(kData, 0x68);
  EXPECT_EQ(Data(), 0x04) << "read before OBF: the old byte";
  EXPECT_EQ(Status(), 0x40);
  EXPECT_EQ(Status(), 0x40);
  EXPECT_EQ(Status(), 0x41);
  EXPECT_EQ(Data(), 0x09);
  EXPECT_TRUE(Kcs.Faults().empty());
}

TEST_F(SimKcsTest, IbfHeldAfterARequestByteOnceThenTheDummy) {
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}).IbfHeld(1, 2));
  Hw.PortWrite(kStatus, 0x61);
  Data();
  Hw.PortWrite(kData, 0x00);
  EXPECT_EQ(Status(), 0x82);  // write state, IBF
  EXPECT_EQ(Status(), 0x81);  // taken, the dummy offered
  Data();
  // A write while it is held is a fault and is dropped.
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}).IbfHeld(1, 5));
  Hw.PortWrite(kStatus, 0x62);
  Data();
  Hw.PortWrite(kData, 0x09);
  EXPECT_EQ(Kcs.Requests(), (std::vector<std::vector<UINT8>>{{0x00, 0x09}}));
  EXPECT_TRUE(Kcs.Faults().empty());
}

TEST_F(SimKcsTest, TheErrorStateInTheMiddleOfAWrite) {
  Kcs.Reply(SimKcsReply::ErrorInRequest(2));
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}));
  Hw.PortWrite(kStatus, 0x61);
  Data();
  Hw.PortWrite(kData, 0x00);
  Data();
  Hw.PortWrite(kData, 0x09);
  EXPECT_EQ(Status(), 0xC1);  // error state, OBF
  Data();
  Hw.PortWrite(kStatus, 0x60);  // in the error state already: no change
  Hw.PortWrite(kData, 0x00);
  EXPECT_EQ(Status(), 0x41);
  EXPECT_EQ(Data(), SimKcs::kStatusUnspecified);
  Hw.PortWrite(kData, 0x68);
  EXPECT_EQ(Status(), 0x01);
  Data();
  // Its reply is used up; the request again gets the next.
  EXPECT_EQ(Write({0x00, 0x09, 0x05}).back(), 0x41);
  EXPECT_EQ(Data(), 0x04);
  EXPECT_EQ(Kcs.Requests(), (std::vector<std::vector<UINT8>>{{0x00, 0x09, 0x05}}));
  EXPECT_TRUE(Kcs.Faults().empty());
}

TEST_F(SimKcsTest, AnAbortTakenThenSilence) {
  Kcs.Reply(SimKcsReply::AbortThenGone());
  Write({0x00, 0x09});
  EXPECT_EQ(Status(), 0x82);
  Hw.PortWrite(kStatus, 0x60);
  EXPECT_EQ(Status(), 0xC1);
  Data();
  Hw.PortWrite(kData, 0x00);
  for (int Poll = 0; Poll < 100; Poll++) {
    ASSERT_EQ(Status(), 0xC2);  // IBF for ever, whatever comes
  }
  Hw.PortWrite(kStatus, 0x60);
  EXPECT_EQ(Status(), 0xC2);
  EXPECT_EQ(Kcs.Aborts(), 1u);
}

// A byte the host does not read (a stale one before its request, the
// closing dummy) is a fault at its next write.
TEST_F(SimKcsTest, AWriteOverAnUnreadByteIsAFault) {
  Kcs.StaleByte(0xEE);
  EXPECT_EQ(Status(), 0x01);
  EXPECT_EQ(Data(), 0xEE);
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}));
  Write({0x00, 0x09});
  while ((Status() >> 6) == 1) {
    Data();
    Hw.PortWrite(kData, 0x68);
  }
  EXPECT_TRUE(Kcs.Faults().empty());
  EXPECT_EQ(Status(), 0x01);  // the dummy, not read
  Hw.PortWrite(kStatus, 0x61);
  EXPECT_EQ(Kcs.Faults(),
            (std::vector<std::string>{"write while OBF is set: a byte the host never read"}));
}

TEST_F(SimKcsTest, AnErrorExitRefused) {
  Kcs.Reply(SimKcsReply::ErrorExitRefused());
  Write({0x00, 0x09});
  Hw.PortWrite(kStatus, 0x60);
  EXPECT_EQ(Status(), 0xC1);
  Data();
  Hw.PortWrite(kData, 0x01);  // not 00h: a fault
  EXPECT_EQ(Status(), 0xC1);  // still the error state, a dummy offered
  EXPECT_EQ(Kcs.Faults(), (std::vector<std::string>{"data byte 01 in the error state, not 00h"}));
}

TEST_F(SimKcsTest, AnInterfaceGoneFromTheBusAfterAnError) {
  Kcs.Reply(SimKcsReply::ErrorThenGoneFromBus());
  EXPECT_EQ(Write({0x00, 0x09}).back(), 0xC1);  // the error state, at the read that brought it
  EXPECT_EQ(Data(), 0x00);
  EXPECT_EQ(Status(), 0xFF);  // gone from the next status read on
  EXPECT_EQ(Data(), 0xFF);
  Hw.PortWrite(kStatus, 0x60);
  EXPECT_EQ(Status(), 0xFF);
  EXPECT_EQ(Kcs.Aborts(), 0u);
}

TEST_F(SimKcsTest, TheModelOwnsItsPortsOnly) {
  Hw.PortWrite(0x72, 0x06);
  Hw.PortWrite(0x73, 0x00);
  EXPECT_EQ(Hw.ExtendedCmos[6], 0x00);
  EXPECT_EQ(Hw.PortRead(0xCA4), 0xFF);
  EXPECT_DEATH(SimKcs Second(Hw), "port 0xca2 is taken already");
}

}  // namespace
