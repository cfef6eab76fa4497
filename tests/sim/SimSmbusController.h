// q35's ICH9 SMBus host controller on the simulated port bus and in
// configuration space (00:1F.3), with the eight 256-byte EEPROMs QEMU puts
// on its bus at 0x50..0x57; register names as in tests/emulator/Ich9Smbus.h.
//
//   SimHardware Hw;
//   SimSmbusController Smbus(Hw);                  // function, BAR 4 and ports
//   Smbus.Eeprom[0][0x10] = 0xA5;                  // 0x50, register 0x10
//   Smbus.Next(SimSmbusFault::BusError);           // the next START: a collision
//   ... run driver code ...
//   EXPECT_EQ(Smbus.Transactions()[0],
//             (SimSmbusTransaction{0x50, true, ICH9_SMBUS_CMD_BYTE_DATA, 0x10, 0xA5,
//                                  ICH9_SMBUS_HST_STS_INTR}));
//   EXPECT_TRUE(Smbus.Faults().empty());
//
// What the host sees, as the datasheet has it:
// - the registers answer only while PCICMD's IOSE and HOSTC's HST_EN are set
//   (and I2C_EN clear); otherwise reads are 0xFF and writes are lost, and
//   every such access is a fault;
// - HST_STS: reading it sets INUSE after the read; writing 1 clears a bit,
//   HOST_BUSY excepted;
// - a write of HST_CNT with START carries out the SMB_CMD protocol at once
//   (or, with BusyFor, after that many HST_STS reads with HOST_BUSY set,
//   HST_D0 keeping its old value until then):
//   Send Byte sets the EEPROM's offset to HST_CMD; Receive Byte returns the
//   byte at the offset in HST_D0; Write Byte stores HST_D0 at HST_CMD; Read
//   Byte returns the byte at HST_CMD in HST_D0; the offset then moves on one.
//   It ends with INTR, or DEV_ERR where no device answers;
// - KILL stops a running transaction: HOST_BUSY clear, FAILED set. While KILL
//   stays set no START is taken.
// Recorded as faults: an access while not decoded, a START while busy or
// while KILL is set, a START over the status bits of an earlier transaction
// not cleared, a protocol the model does not carry, and a write of HST_D0 or
// HST_CMD while a transaction runs.
#pragma once

#include <Base.h>

#include <array>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "Ich9Smbus.h"
#include "SimHardware.h"

enum class SimSmbusFault {
  None,
  BusError,         // ends with BUS_ERR
  Failed,           // ends with FAILED, as when another agent killed it
  StuckBusy,        // HOST_BUSY stays set until KILL
  StuckBusyForever,  // HOST_BUSY stays set, KILL or not
};

struct SimSmbusTransaction {
  UINT8 Address;  // seven bits
  bool Read;
  UINT8 Protocol;  // SMB_CMD
  UINT8 Command;   // HST_CMD as it was at START
  UINT8 Data;      // HST_D0: the byte sent, or the byte returned
  UINT8 Ending;    // the status bits it ended with (0: still running)
  bool operator==(const SimSmbusTransaction &Other) const {
    return Address == Other.Address && Read == Other.Read && Protocol == Other.Protocol &&
           Command == Other.Command && Data == Other.Data && Ending == Other.Ending;
  }
};
std::ostream &operator<<(std::ostream &Out, const SimSmbusTransaction &Transaction);

class SimSmbusController : public SimPortDevice {
 public:
  static constexpr UINT16 kIoBase = 0x0700;
  static constexpr UINT8 kFirstEeprom = 0x50;

  // Adds the function (Intel's vendor ID, the ICH9 SMBus device ID, class
  // 0C05h, SMB_BASE = IoBase | IOSI, HOSTC and PCICMD 0) and claims the ports.
  explicit SimSmbusController(SimHardware &Hardware, UINT16 IoBase = kIoBase);
  ~SimSmbusController() override;
  SimSmbusController(const SimSmbusController &) = delete;
  SimSmbusController &operator=(const SimSmbusController &) = delete;

  std::array<std::array<UINT8, 256>, 8> Eeprom{};  // 0x50 .. 0x57, zero at power-on
  std::array<UINT8, 8> Offset{};                   // each EEPROM's offset

  // The fault of the next START (then None again).
  void Next(SimSmbusFault Fault) { mFaults.push_back(Fault); }
  // The next START runs for this many HST_STS reads with HOST_BUSY set,
  // after IdleFirst reads that show it neither running nor done (a
  // controller slow to raise HOST_BUSY; HST_D0 still holds the old byte).
  void BusyFor(unsigned Reads, unsigned IdleFirst = 0) {
    mBusyFor = Reads;
    mIdleFirst = IdleFirst;
  }
  // HOST_BUSY set now, as another agent's transaction would leave it, for
  // this many HST_STS reads (~0u: until KILL).
  void BusyNow(unsigned Reads);

  UINT8 *Config() { return mHardware.PciFunction(0, 0x1F, 3); }
  const std::vector<SimSmbusTransaction> &Transactions() const { return mTransactions; }
  const std::vector<std::string> &Faults() const { return mFaultsSeen; }
  UINT8 Status() const { return mStatus; }
  UINT8 Control() const { return mControl; }
  unsigned StatusReads() const { return mStatusReads; }
  unsigned Kills() const { return mKills; }

  UINT8 PortRead(UINT16 Port) override;
  void PortWrite(UINT16 Port, UINT8 Value) override;

 private:
  bool Decoded();
  void Start(UINT8 Control, bool KillHeld);
  void Finish(UINT8 Ending);
  void Kill();

  SimHardware &mHardware;
  UINT16 mIoBase;
  UINT8 mStatus = 0;
  UINT8 mControl = 0;
  UINT8 mCommand = 0;
  UINT8 mSlave = 0;
  UINT8 mData0 = 0;
  UINT8 mData1 = 0;
  unsigned mBusyFor = 0;
  unsigned mBusyLeft = 0;  // HST_STS reads before a running transaction ends
  unsigned mIdleFirst = 0;
  unsigned mIdleLeft = 0;  // HST_STS reads before HOST_BUSY rises
  UINT8 mPendingData = 0;  // HST_D0 once the delayed transaction ends
  bool mUntilKill = false;
  bool mForever = false;
  bool mOwnTransaction = false;  // the running one was started here, not by BusyNow
  std::deque<SimSmbusFault> mFaults;
  std::vector<SimSmbusTransaction> mTransactions;
  std::vector<std::string> mFaultsSeen;
  unsigned mStatusReads = 0;
  unsigned mKills = 0;
};
