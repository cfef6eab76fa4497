// The I2C master over the ICH9 SMBus controller, on the controller's
// register model (SimSmbusController.h) with its EEPROMs at 0x50..0x57:
// what reaches the registers, in order, the statuses, the I2C log line, and
// the install once PCI enumeration is complete.
#include <DriverSupport.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PciEnumerationComplete.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatorSupport.h"
#include "ExpanderAccess.h"
#include "Ich9Smbus.h"
#include "SimFirmware.h"
#include "SimHardware.h"
#include "SimSmbusController.h"
#include "SmbusI2cMaster.h"

// EmulatorSupport.cpp's fw_cfg reader comes along with the log's formatter;
// the master reads no fw_cfg item.
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  // ADD_FAILURE marks the running test as failed without leaving the function, so the stub can
  // still hand back the value written, as the library's IoWrite16 does.
  ADD_FAILURE() << "16-bit write to port " << Port;
  return Value;
}

namespace {

using Bytes = std::vector<UINT8>;
constexpr UINT16 kBase = SimSmbusController::kIoBase;

// In and Out build the log entries a test expects from a register offset. Adding the offset to
// kBase yields an int, so the sum is cast back to the 16-bit port; inside braces the narrowing
// would otherwise not compile.
SimPortAccess In(UINT8 Register, UINT8 Value) { return {false, (UINT16)(kBase + Register), Value}; }
SimPortAccess Out(UINT8 Register, UINT8 Value) { return {true, (UINT16)(kBase + Register), Value}; }

// The status bits are cleared by writing ones. 0x9E is 0x80, 0x10, 0x08, 0x04 and 0x02 together;
// INUSE (0x40) is left out so that clearing old results before a transaction does not release the
// semaphore. Adding it gives the 0xDE that ends a request.
constexpr UINT8 kClearResults = 0x9E;  // BYTE_DONE FAILED BUS_ERR DEV_ERR INTR
constexpr UINT8 kClear = 0xDE;         // and INUSE: the semaphore given back
constexpr UINT8 kStartByte = ICH9_SMBUS_HST_CNT_START | (ICH9_SMBUS_CMD_BYTE << 2);
// The command protocol sits above the two lowest bits of the control register, hence the shift by
// 2. START goes out in the same write, so whatever the transaction needs must already be in the
// other registers.
constexpr UINT8 kStartByteData = ICH9_SMBUS_HST_CNT_START | (ICH9_SMBUS_CMD_BYTE_DATA << 2);

// A request packet of up to three operations, laid out as PI lays it out.
struct Packet {
  UINTN OperationCount;
  // PI declares this array with one element and lets it run on past the structure. Three are
  // reserved here so that a packet with one operation too many can be built as well.
  EFI_I2C_OPERATION Operation[3];
  EFI_I2C_REQUEST_PACKET *Get() { return (EFI_I2C_REQUEST_PACKET *)this; }
};
// Get() only casts the pointer, so a different offset of the first operation would make the master
// read garbage. The check turns that into a compile error.
static_assert(offsetof(Packet, Operation) == OFFSET_OF(EFI_I2C_REQUEST_PACKET, Operation),
              "the packet's layout");

class SmbusI2cMasterTest : public ::testing::Test {
 protected:
  // The order matters: stale module state goes first, then the boot services table is set, and
  // only then is the master initialized on the simulated controller. Clearing the port log last
  // means a test's first logged access belongs to its own request. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    ASSERT_EQ(SmbusI2cMasterInitialize(&Master), EFI_SUCCESS);
    Hw.ClearPortLog();
  }
  // gtest calls this before it destroys the fixture's members, so the module state is reset while
  // the simulated firmware still exists.
  void TearDown() override { ResetModuleState(); }

  // A null event asks for a synchronous request, so the result is final on return. The I2C status
  // pointer is null too; tests that check that status call the protocol directly.
  EFI_STATUS Start(UINTN Address, EFI_I2C_REQUEST_PACKET *Request, EFI_EVENT Event = nullptr) {
    return Master.Protocol.StartRequest(&Master.Protocol, Address, Request, Event, nullptr);
  }

  // The accesses to the controller's registers, in order.
  std::vector<SimPortAccess> Registers() const {
    std::vector<SimPortAccess> Found;
    for (const SimPortAccess &Access : Hw.PortLog()) {
      // The window is half open, from kBase up to but not including kBase + ICH9_SMBUS_IO_SIZE.
      // Writes to the log port fall outside it, so a log line never disturbs a comparison of
      // register accesses.
      if (Access.Port >= kBase && Access.Port < kBase + ICH9_SMBUS_IO_SIZE) {
        Found.push_back(Access);
      }
    }
    return Found;
  }
  // What the master wrote to the I2C log port.
  std::string Log() const {
    std::string Text;
    for (const SimPortAccess &Access : Hw.PortLog()) {
      // The log arrives one character per port write, so joining the values in order gives back
      // the text. Reads of the port are skipped.
      if (Access.Write && Access.Port == BOARD_I2C_LOG_PORT) {
        Text += (char)Access.Value;
      }
    }
    return Text;
  }

  SimFirmware Firmware;
  SimHardware Hw;
  // The controller model is built on Hw, so Hw has to be declared before it: members are
  // constructed in this order and destroyed in reverse.
  SimSmbusController Smbus{Hw};
  SMBUS_I2C_MASTER Master = {};
};

TEST_F(SmbusI2cMasterTest, EachShapeIsItsSmbusTransaction) {
  struct Case {
    const char *What;
    UINTN Address;
    Bytes Write;  // the write operation's bytes (none: no write operation)
    bool Read;    // a one-byte read follows
    // In order: the address, whether it is a read, the SMBus command protocol, the command byte,
    // the data byte and the status bits it ended with.
    SimSmbusTransaction Carried;
    UINT8 ReadBack;  // the byte the read delivers
    std::string Line;
  };
  // The bytes written and the read flag select the transaction. Two bytes, or one byte and a read,
  // use Byte Data with the first byte as the command; a lone byte written or a lone read uses the
  // plain Byte protocol. {0x10, 0xA5} thus becomes command 0x10 with data 0xA5, while {0x20} is
  // command 0x20 with no data.
  const Case Cases[] = {
      {"Write Byte: command, then data", 0x50, {0x10, 0xA5}, false,
       {0x50, false, ICH9_SMBUS_CMD_BYTE_DATA, 0x10, 0xA5, ICH9_SMBUS_HST_STS_INTR}, 0,
       "StartRequest 50: write 10 A5 -> Success\n"},
      {"Read Byte: the command written, the byte read", 0x57, {0xFF}, true,
       {0x57, true, ICH9_SMBUS_CMD_BYTE_DATA, 0xFF, 0x3C, ICH9_SMBUS_HST_STS_INTR}, 0x3C,
       "StartRequest 57: write FF, read 3C -> Success\n"},
      {"Send Byte: the byte goes as the command", 0x53, {0x20}, false,
       {0x53, false, ICH9_SMBUS_CMD_BYTE, 0x20, 0x00, ICH9_SMBUS_HST_STS_INTR}, 0,
       "StartRequest 53: write 20 -> Success\n"},
      {"Receive Byte: the byte at the device's offset", 0x53, {}, true,
       {0x53, true, ICH9_SMBUS_CMD_BYTE, 0x00, 0x77, ICH9_SMBUS_HST_STS_INTR}, 0x77,
       "StartRequest 53: read 77 -> Success\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    SimHardware::Current().ClearPortLog();
    // EEPROM indexes are the address less 0x50, so 0x57 is entry 7 and 0x53 entry 3. Setting the
    // offset of entry 3 to 0x20 by hand keeps the Receive Byte row independent of the Send Byte
    // row before it.
    Smbus.Eeprom[0x57 - 0x50][0xFF] = 0x3C;
    Smbus.Eeprom[0x53 - 0x50][0x20] = 0x77;
    Smbus.Offset[0x53 - 0x50] = 0x20;
    size_t Before = Smbus.Transactions().size();
    // The table is const but an operation takes a pointer to writable bytes, so the request gets a
    // copy.
    Bytes Written = C.Write;
    // 0xEE differs from both expected bytes, 0x3C and 0x77, so a read that delivers nothing cannot
    // pass.
    UINT8 Byte = 0xEE;
    Packet Request = {};
    if (!Written.empty()) {
      // The count is also the next free slot. With no bytes to write this step is skipped and the
      // read becomes operation 0, which is the Receive Byte shape.
      Request.Operation[Request.OperationCount++] = {0, (UINT32)Written.size(), Written.data()};
    }
    if (C.Read) {
      Request.Operation[Request.OperationCount++] = {I2C_FLAG_READ, 1, &Byte};
    }
    // Starting from EFI_ABORTED shows that the master really stores the final status through the
    // pointer, besides returning it.
    EFI_STATUS I2cStatus = EFI_ABORTED;
    EXPECT_EQ(Master.Protocol.StartRequest(&Master.Protocol, C.Address, Request.Get(), nullptr,
                                           &I2cStatus),
              EFI_SUCCESS);
    EXPECT_EQ(I2cStatus, EFI_SUCCESS);
    // Fatal on a mismatch, because back() on the next line needs a transaction to look at. Exactly
    // one more than before also rules out a retry.
    ASSERT_EQ(Smbus.Transactions().size(), Before + 1);
    EXPECT_EQ(Smbus.Transactions().back(), C.Carried);
    if (C.Read) {
      EXPECT_EQ(Byte, C.ReadBack);
    }
    EXPECT_EQ(Log(), C.Line);
    // INUSE is masked out because it is a semaphore and not the result of a transaction.
    EXPECT_EQ(Smbus.Status() & ~ICH9_SMBUS_HST_STS_INUSE, 0) << "every result cleared";
  }
  EXPECT_EQ(Smbus.Eeprom[0][0x10], 0xA5);
  // The text after << is evaluated only when the check fails, and then the list has at least one
  // entry, so Faults()[0] never indexes an empty list.
  EXPECT_TRUE(Smbus.Faults().empty()) << Smbus.Faults()[0];
}

TEST_F(SmbusI2cMasterTest, ReadByteTouchesTheRegistersInThisOrder) {
  Smbus.Eeprom[2][0x10] = 0x5A;
  UINT8 Command = 0x10;
  UINT8 Byte = 0;
  Packet Request = {2, {{0, 1, &Command}, {I2C_FLAG_READ, 1, &Byte}}};
  ASSERT_EQ(Start(0x52, Request.Get()), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x5A);
  // Address, command and control are written in that order because START must come last, and
  // HST_D0 is read only after INTR has been seen. The address byte is 0x52 << 1 | 1 = 0xA5. The
  // first status read gives 0x00 while the later one carries INUSE (0x40): the read itself takes
  // the semaphore, and the closing kClear gives it back.
  EXPECT_EQ(Registers(), (std::vector<SimPortAccess>{
                             In(ICH9_SMBUS_HST_STS, 0x00),            // not busy
                             Out(ICH9_SMBUS_HST_STS, kClearResults),  // earlier results cleared
                             Out(ICH9_SMBUS_XMIT_SLVA, 0x52 << 1 | 1),  // address, read
                             Out(ICH9_SMBUS_HST_CMD, 0x10),
                             Out(ICH9_SMBUS_HST_CNT, kStartByteData),
                             In(ICH9_SMBUS_HST_STS, 0x42),  // INUSE, INTR
                             In(ICH9_SMBUS_HST_D0, 0x5A),
                             Out(ICH9_SMBUS_HST_STS, kClear),
                         }));
}

TEST_F(SmbusI2cMasterTest, WriteByteTouchesTheRegistersInThisOrder) {
  Bytes Data = {0x07, 0xC3};
  Packet Request = {1, {{0, 2, Data.data()}}};
  ASSERT_EQ(Start(0x51, Request.Get()), EFI_SUCCESS);
  EXPECT_EQ(Smbus.Eeprom[1][0x07], 0xC3);
  // Against a read, the data byte goes into HST_D0 before START and nothing is fetched afterwards.
  // The address byte is 0x51 << 1 = 0xA2, with the low bit clear for a write.
  EXPECT_EQ(Registers(), (std::vector<SimPortAccess>{
                             In(ICH9_SMBUS_HST_STS, 0x00),
                             Out(ICH9_SMBUS_HST_STS, kClearResults),
                             Out(ICH9_SMBUS_XMIT_SLVA, 0x51 << 1),  // address, write
                             Out(ICH9_SMBUS_HST_CMD, 0x07),
                             Out(ICH9_SMBUS_HST_D0, 0xC3),
                             Out(ICH9_SMBUS_HST_CNT, kStartByteData),
                             In(ICH9_SMBUS_HST_STS, 0x42),
                             Out(ICH9_SMBUS_HST_STS, kClear),
                         }));
}

TEST_F(SmbusI2cMasterTest, WritesAreReadBackAndTheSlowControllerIsWaitedFor) {
  for (UINT8 Address = 0x50; Address <= 0x57; Address++) {
    // Each EEPROM gets its own address as the offset and the complement as the value, for example
    // 0xAF at offset 0x50 of device 0x50. A byte sent to the wrong device or offset would
    // therefore show up when it is read back.
    Bytes Data = {Address, (UINT8)(Address ^ 0xFF)};
    Packet Request = {1, {{0, 2, Data.data()}}};
    Smbus.BusyFor(3);
    ASSERT_EQ(Start(Address, Request.Get()), EFI_SUCCESS);
  }
  for (UINT8 Address = 0x50; Address <= 0x57; Address++) {
    UINT8 Command = Address;
    UINT8 Byte = 0;
    Packet Request = {2, {{0, 1, &Command}, {I2C_FLAG_READ, 1, &Byte}}};
    // HST_D0 holds the byte only once HOST_BUSY drops with INTR, and HOST_BUSY
    // may rise a few reads after START.
    Smbus.BusyFor(5, Address & 3);
    ASSERT_EQ(Start(Address, Request.Get()), EFI_SUCCESS);
    EXPECT_EQ(Byte, Address ^ 0xFF) << std::hex << (int)Address;
  }
  EXPECT_TRUE(Smbus.Faults().empty()) << Smbus.Faults()[0];
}

TEST_F(SmbusI2cMasterTest, ShapesAnSmbusHostCannotCarryTouchNoRegister) {
  // A and B are shared by the rows. B keeps its 0xEE only if no refused request stores anything
  // into the caller's buffer.
  UINT8 A[3] = {1, 2, 3};
  UINT8 B[2] = {0xEE, 0xEE};
  struct Case {
    const char *What;
    UINTN Address;
    Packet Request;
    EFI_STATUS Expected;
    bool Event = false;
  };
  // The expected status separates two kinds of refusal. A shape, address or mode that the host
  // cannot carry is EFI_UNSUPPORTED, while a shape it could carry but with a null buffer is
  // EFI_INVALID_PARAMETER. Address 0x80 is the first one past seven bits; 0x7F is accepted and
  // tried on the bus in TheBusEndingGivesTheStatus.
  const Case Cases[] = {
      {"no operation", 0x50, {0, {}}, EFI_UNSUPPORTED},
      {"three operations", 0x50, {3, {{0, 1, A}, {I2C_FLAG_READ, 1, B}, {0, 1, A}}},
       EFI_UNSUPPORTED},
      {"a write of three bytes", 0x50, {1, {{0, 3, A}}}, EFI_UNSUPPORTED},
      {"a write of no byte", 0x50, {1, {{0, 0, A}}}, EFI_UNSUPPORTED},
      {"a read of two bytes", 0x50, {1, {{I2C_FLAG_READ, 2, B}}}, EFI_UNSUPPORTED},
      {"a read of no byte", 0x50, {1, {{I2C_FLAG_READ, 0, B}}}, EFI_UNSUPPORTED},
      {"two writes", 0x50, {2, {{0, 1, A}, {0, 1, A}}}, EFI_UNSUPPORTED},
      {"a read, then a write", 0x50, {2, {{I2C_FLAG_READ, 1, B}, {0, 1, A}}}, EFI_UNSUPPORTED},
      {"two reads", 0x50, {2, {{I2C_FLAG_READ, 1, B}, {I2C_FLAG_READ, 1, B}}}, EFI_UNSUPPORTED},
      {"a two-byte write, then a read (Process Call)", 0x50,
       {2, {{0, 2, A}, {I2C_FLAG_READ, 1, B}}}, EFI_UNSUPPORTED},
      {"a write, then a two-byte read (Read Word)", 0x50, {2, {{0, 1, A}, {I2C_FLAG_READ, 2, B}}},
       EFI_UNSUPPORTED},
      {"an SMBus flag beside the read flag (PEC)", 0x50,
       {2, {{0, 1, A}, {I2C_FLAG_READ | 0x00080000, 1, B}}}, EFI_UNSUPPORTED},
      {"a 10-bit address", 0x50 | I2C_ADDRESSING_10_BIT, {1, {{0, 2, A}}}, EFI_UNSUPPORTED},
      {"an address beyond seven bits", 0x80, {1, {{0, 2, A}}}, EFI_UNSUPPORTED},
      {"an event: asynchronous", 0x50, {1, {{0, 2, A}}}, EFI_UNSUPPORTED, true},
      {"a write with no buffer", 0x50, {1, {{0, 2, nullptr}}}, EFI_INVALID_PARAMETER},
      {"a read with no buffer", 0x50, {2, {{0, 1, A}, {I2C_FLAG_READ, 1, nullptr}}},
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Hw.ClearPortLog();
    Packet Request = C.Request;
    EFI_STATUS I2cStatus = EFI_ABORTED;
    // The address of I2cStatus merely serves as a non-null event. The master has to refuse the
    // request for having one, without ever signalling it.
    EXPECT_EQ(Master.Protocol.StartRequest(&Master.Protocol, C.Address, Request.Get(),
                                           C.Event ? (EFI_EVENT)&I2cStatus : nullptr, &I2cStatus),
              C.Expected);
    // A refusal is reported through the status pointer as well as by the return value.
    EXPECT_EQ(I2cStatus, C.Expected);
    EXPECT_EQ(Registers(), std::vector<SimPortAccess>{});
    EXPECT_EQ(B[0], 0xEE);
  }
  Hw.ClearPortLog();
  Packet Good = {1, {{0, 2, A}}};
  EXPECT_EQ(Master.Protocol.StartRequest(nullptr, 0x50, Good.Get(), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Registers(), std::vector<SimPortAccess>{});
  EXPECT_EQ(Start(0x50, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Registers(), std::vector<SimPortAccess>{});
  // The log has not been cleared between the two calls, yet it holds one line. A null protocol
  // pointer is thus refused without logging, while a null packet is logged with its address and no
  // operations.
  EXPECT_EQ(Log(), "StartRequest 50: -> Invalid Parameter\n");
  EXPECT_TRUE(Smbus.Transactions().empty());
}

TEST_F(SmbusI2cMasterTest, TheBusEndingGivesTheStatus) {
  struct Case {
    const char *What;
    UINTN Address;
    SimSmbusFault Fault;
    EFI_STATUS Expected;
    std::string Line;
  };
  // DEV_ERR, a missing acknowledge, becomes EFI_NO_RESPONSE, while BUS_ERR and FAILED both become
  // EFI_DEVICE_ERROR. The log lines end in "read" with no value, since no byte arrived.
  const Case Cases[] = {
      {"no device acknowledges 0x30 (DEV_ERR)", 0x30, SimSmbusFault::None, EFI_NO_RESPONSE,
       "StartRequest 30: write 10, read -> No Response\n"},
      {"0x7F, the last seven-bit address, goes on the bus", 0x7F, SimSmbusFault::None,
       EFI_NO_RESPONSE, "StartRequest 7F: write 10, read -> No Response\n"},
      {"a collision (BUS_ERR)", 0x50, SimSmbusFault::BusError, EFI_DEVICE_ERROR,
       "StartRequest 50: write 10, read -> Device Error\n"},
      {"killed by another agent (FAILED)", 0x50, SimSmbusFault::Failed, EFI_DEVICE_ERROR,
       "StartRequest 50: write 10, read -> Device Error\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Hw.ClearPortLog();
    Smbus.Eeprom[0][0x10] = 0x99;
    Smbus.Next(C.Fault);
    UINT8 Command = 0x10;
    UINT8 Byte = 0xEE;
    Packet Request = {2, {{0, 1, &Command}, {I2C_FLAG_READ, 1, &Byte}}};
    EXPECT_EQ(Start(C.Address, Request.Get()), C.Expected);
    EXPECT_EQ(Byte, 0xEE) << "nothing read";
    // The clean-up write happens on the error paths too. Left out, the old error bits and the
    // semaphore would stay set after the request.
    EXPECT_EQ(Registers().back(), Out(ICH9_SMBUS_HST_STS, kClear)) << "the result cleared";
    EXPECT_EQ(Log(), C.Line);
  }
  // The controller is fit for the next transaction.
  Bytes Data = {0x01, 0x02};
  Packet Request = {1, {{0, 2, Data.data()}}};
  EXPECT_EQ(Start(0x50, Request.Get()), EFI_SUCCESS);
  EXPECT_TRUE(Smbus.Faults().empty()) << Smbus.Faults()[0];
}

// The wait after START, then KILL, then KILL taken back and the status cleared.
std::vector<SimPortAccess> KillSequence() {
  // 0x50 is INUSE (0x40) with FAILED (0x10) and without HOST_BUSY (0x01), so the kill has stopped
  // the controller. KILL is dropped before kClear wipes FAILED and releases INUSE.
  return {Out(ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_KILL),
          In(ICH9_SMBUS_HST_STS, 0x50),  // INUSE, FAILED
          Out(ICH9_SMBUS_HST_CNT, 0x00), Out(ICH9_SMBUS_HST_STS, kClear)};
}

TEST_F(SmbusI2cMasterTest, AControllerThatStaysBusyIsKilledAndTimesOut) {
  Smbus.Next(SimSmbusFault::StuckBusy);
  UINT8 Command = 0x10;
  UINT8 Byte = 0xEE;
  Packet Request = {2, {{0, 1, &Command}, {I2C_FLAG_READ, 1, &Byte}}};
  EXPECT_EQ(Start(0x50, Request.Get()), EFI_TIMEOUT);
  EXPECT_EQ(Byte, 0xEE);
  std::vector<SimPortAccess> Seen = Registers();
  // The status read, four writes, then every poll of the bounded wait, then the kill.
  ASSERT_EQ(Seen.size(), 5u + SMBUS_POLL_LIMIT + 4u);
  // Accesses 0 to 3 are the status read, the clearing, the address and the command, so the START
  // write is at index 4 and the polls begin at 5.
  EXPECT_EQ(Seen[4], Out(ICH9_SMBUS_HST_CNT, kStartByteData));
  for (size_t Poll = 5; Poll < 5 + SMBUS_POLL_LIMIT; Poll++) {
    ASSERT_EQ(Seen[Poll], In(ICH9_SMBUS_HST_STS, 0x41)) << Poll;  // INUSE, HOST_BUSY
  }
  EXPECT_EQ(std::vector<SimPortAccess>(Seen.end() - 4, Seen.end()), KillSequence());
  // The stalled time is exactly one interval for each poll. The first status check and the kill
  // add nothing, because the controller already shows idle at the first read after KILL.
  EXPECT_EQ(Firmware.StalledMicroseconds(), (UINT64)SMBUS_POLL_LIMIT * SMBUS_POLL_INTERVAL_US);
  EXPECT_EQ(Log(), "StartRequest 50: write 10, read -> Time out\n");

  // Idle again: the next request goes through.
  Smbus.Eeprom[0][0x10] = 0x42;
  // The same packet is sent again, which also shows that the timed-out attempt left it usable.
  EXPECT_EQ(Start(0x50, Request.Get()), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x42);
  EXPECT_TRUE(Smbus.Faults().empty()) << Smbus.Faults()[0];
}

TEST_F(SmbusI2cMasterTest, ATransactionAlreadyRunningIsWaitedForWithinTheBound) {
  Bytes Data = {0x01, 0x02};
  Packet Request = {1, {{0, 2, Data.data()}}};
  Smbus.BusyNow(SMBUS_POLL_LIMIT - 1);  // ends at the last poll
  EXPECT_EQ(Start(0x50, Request.Get()), EFI_SUCCESS);
  EXPECT_EQ(Smbus.Kills(), 0u);

  Hw.ClearPortLog();
  Smbus.BusyNow(~0u);  // never ends by itself
  EXPECT_EQ(Start(0x50, Request.Get()), EFI_TIMEOUT);
  std::vector<SimPortAccess> Seen = Registers();
  // Only the polls and the four kill accesses are expected. The request gives up before it clears
  // results or writes an address, command or START, so the other agent's setup is not overwritten.
  ASSERT_EQ(Seen.size(), SMBUS_POLL_LIMIT + 4u);
  EXPECT_EQ(std::vector<SimPortAccess>(Seen.end() - 4, Seen.end()), KillSequence());
  // The one transaction is the successful write from the first half of the test.
  EXPECT_EQ(Smbus.Transactions().size(), 1u) << "no START over the running transaction";
  EXPECT_TRUE(Smbus.Faults().empty()) << Smbus.Faults()[0];
}

TEST_F(SmbusI2cMasterTest, ResetKillsAndClears) {
  auto Reset = (EFI_I2C_MASTER_PROTOCOL_RESET)Master.Protocol.Reset;
  EXPECT_EQ(Reset(&Master.Protocol), EFI_SUCCESS);
  // Nothing was running, so the read after KILL shows 0x00 and not the FAILED bit of KillSequence.
  // The remaining steps are the same.
  EXPECT_EQ(Registers(), (std::vector<SimPortAccess>{
                             Out(ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_KILL),
                             In(ICH9_SMBUS_HST_STS, 0x00), Out(ICH9_SMBUS_HST_CNT, 0x00),
                             Out(ICH9_SMBUS_HST_STS, kClear)}));

  // A controller that KILL does not stop: reported, after a bounded wait.
  Smbus.Next(SimSmbusFault::StuckBusyForever);
  Bytes Data = {0x01, 0x02};
  Packet Request = {1, {{0, 2, Data.data()}}};
  EXPECT_EQ(Start(0x50, Request.Get()), EFI_TIMEOUT);
  // The stall counter keeps running, and the timed-out request above has already added to it.
  // Taking the difference leaves the wait of Reset alone, one full bound.
  UINT64 Stalled = Firmware.StalledMicroseconds();
  EXPECT_EQ(Reset(&Master.Protocol), EFI_DEVICE_ERROR);
  EXPECT_EQ(Firmware.StalledMicroseconds() - Stalled,
            (UINT64)SMBUS_POLL_LIMIT * SMBUS_POLL_INTERVAL_US);
  EXPECT_EQ(Reset(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmbusI2cMasterTest, TheBusRunsAtOneRateAndCarriesThreeBytes) {
  auto SetBusFrequency = (EFI_I2C_MASTER_PROTOCOL_SET_BUS_FREQUENCY)Master.Protocol.SetBusFrequency;
  struct Case {
    UINTN Asked;
    EFI_STATUS Expected;
    UINTN Reported;
  };
  // A request at or above 100000 Hz is granted at 100000 and the caller's variable is set to that.
  // Below it there is no rate to fall back to, so 99999 is refused and the variable keeps what was
  // asked.
  const Case Cases[] = {
      {100000, EFI_SUCCESS, 100000},
      {400000, EFI_SUCCESS, 100000},  // the next rate down
      {99999, EFI_UNSUPPORTED, 99999},
      {0, EFI_UNSUPPORTED, 0},
  };
  for (const Case &C : Cases) {
    UINTN Hertz = C.Asked;
    EXPECT_EQ(SetBusFrequency(&Master.Protocol, &Hertz), C.Expected) << C.Asked;
    EXPECT_EQ(Hertz, C.Reported) << C.Asked;
  }
  EXPECT_EQ(SetBusFrequency(&Master.Protocol, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Registers(), std::vector<SimPortAccess>{});

  auto *Capabilities =
      (const EFI_I2C_CONTROLLER_CAPABILITIES *)Master.Protocol.I2cControllerCapabilities;
  ASSERT_NE(Capabilities, nullptr);
  EXPECT_EQ(Capabilities->StructureSizeInBytes, sizeof(EFI_I2C_CONTROLLER_CAPABILITIES));
  EXPECT_EQ(Capabilities->MaximumReceiveBytes, 1u);
  // Two bytes to send are a command and its data, the longest write accepted; the single byte to
  // receive is the longest read.
  EXPECT_EQ(Capabilities->MaximumTransmitBytes, 2u);
  EXPECT_EQ(Capabilities->MaximumTotalBytes, 3u);
}

TEST_F(SmbusI2cMasterTest, TheExpanderServiceRunsOnTheEeproms) {
  // The fixture only initializes the master. Installing its protocol here lets WriteRegister and
  // ReadRegister find it by a lookup, so the whole path from service to EEPROM is run.
  Firmware.InstallProtocol(&gEfiI2cMasterProtocolGuid, &Master.Protocol);
  EXPECT_EQ(WriteRegister(0, 0, 0x50, 0x10, 0xA5), EFI_SUCCESS);
  UINT8 Value = 0;
  EXPECT_EQ(ReadRegister(0, 0, 0x50, 0x10, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xA5);
  EXPECT_EQ(ReadRegister(0, 0, 0x57, 0x20, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x00) << "never written";
  EXPECT_EQ(ReadRegister(0, 0, 0x30, 0x10, &Value), EFI_NO_RESPONSE);
  EXPECT_EQ(Log(),
            "StartRequest 50: write 10 A5 -> Success\n"
            "StartRequest 50: write 10, read A5 -> Success\n"
            "StartRequest 57: write 20, read 00 -> Success\n"
            "StartRequest 30: write 10, read -> No Response\n");
}

// --- Finding the controller and installing the master ---

class SmbusI2cMasterSetupTest : public ::testing::Test {
 protected:
  // No master is initialized and no controller is created here, because each test prepares its own
  // PCI configuration first. The service table cache is filled in addition to what the other
  // fixture sets up.
  void SetUp() override {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    InitServiceTableCache(Firmware.ImageHandle(), Firmware.SystemTable());
  }
  void TearDown() override { ResetModuleState(); }
  std::vector<SimPortAccess> Accesses() const {
    std::vector<SimPortAccess> Found;
    for (const SimPortAccess &Access : Hw.PortLog()) {
      if (Access.Port >= kBase && Access.Port < kBase + ICH9_SMBUS_IO_SIZE) {
        Found.push_back(Access);
      }
    }
    return Found;
  }
  SimFirmware Firmware;
  SimHardware Hw;
};

// The PCI address of 00:1F.3 with the device number from bit 15 and the function from bit 12:
// 0xF8000 | 0x3000 = 0xFB000. Register offsets are added to it.
constexpr UINTN kFunction = 0x1F << 15 | 3 << 12;

TEST_F(SmbusI2cMasterSetupTest, TheControllerIsEnabledAndItsBaseTaken) {
  SimSmbusController Smbus(Hw, 0x0F00);
  UINT8 *Cfg = Smbus.Config();
  Cfg[ICH9_SMBUS_PCICMD] = 0x06;  // memory and bus master left as they are
  Cfg[ICH9_SMBUS_HOSTC] = 0x0E;   // SSRESET kept; I2C mode and SMI taken off
  Put32(Cfg + ICH9_SMBUS_SMB_BASE, 0x0F00 | 0x1F);  // low bits are no part of the base
  SMBUS_I2C_MASTER Master = {};
  ASSERT_EQ(SmbusI2cMasterInitialize(&Master), EFI_SUCCESS);
  EXPECT_EQ(Master.IoBase, 0x0F00);
  // Two writes and no more: the command register goes from 0x06 to 0x07, which turns on I/O
  // decoding, and HOSTC from 0x0E to 0x09, which keeps 0x08, drops 0x04 and 0x02 and sets the host
  // enable bit 0x01.
  EXPECT_EQ(Hw.ConfigWrites(), (std::vector<SimConfigWrite>{
                                   {kFunction + ICH9_SMBUS_PCICMD, 0x07},
                                   {kFunction + ICH9_SMBUS_HOSTC, 0x09},
                               }));
  EXPECT_TRUE(Hw.Faults().empty());
  EXPECT_TRUE(Accesses().empty());

  Bytes Data = {0x01, 0x02};
  Packet Request = {1, {{0, 2, Data.data()}}};
  EXPECT_EQ(Master.Protocol.StartRequest(&Master.Protocol, 0x50, Request.Get(), nullptr, nullptr),
            EFI_SUCCESS);
  // The byte can only arrive if the request used the base read from the BAR, 0x0F00, which is
  // 0x0F1F with its low five bits removed.
  EXPECT_EQ(Smbus.Eeprom[0][1], 0x02);
  EXPECT_TRUE(Smbus.Faults().empty()) << Smbus.Faults()[0];
}

TEST_F(SmbusI2cMasterSetupTest, NoUsableControllerIsNotTouched) {
  struct Case {
    const char *What;
    void (*Change)(UINT8 *Cfg);
    EFI_STATUS Expected;
  };
  // A null Change removes the function altogether. In the BAR rows, 0x01 has the I/O bit but no
  // address, and 0x0700 has an address but not the I/O bit; both give EFI_NOT_READY, unlike a
  // device of the wrong class, which is EFI_NOT_FOUND.
  const Case Cases[] = {
      {"no function at 00:1F.3", nullptr, EFI_NOT_FOUND},
      {"another serial bus controller (USB)", [](UINT8 *Cfg) { Cfg[ICH9_SMBUS_SCC] = 0x03; },
       EFI_NOT_FOUND},
      {"another class, subclass 05", [](UINT8 *Cfg) { Cfg[ICH9_SMBUS_BCC] = 0x06; },
       EFI_NOT_FOUND},
      {"SMB_BASE not yet assigned", [](UINT8 *Cfg) { Put32(Cfg + ICH9_SMBUS_SMB_BASE, 0x01); },
       EFI_NOT_READY},
      {"SMB_BASE not an I/O BAR", [](UINT8 *Cfg) { Put32(Cfg + ICH9_SMBUS_SMB_BASE, 0x0700); },
       EFI_NOT_READY},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A new controller for each row keeps one row's changed configuration out of the next.
    SimSmbusController Smbus(Hw);
    if (C.Change == nullptr) {
      Hw.RemovePciFunction(0, 0x1F, 3);
    } else {
      C.Change(Smbus.Config());
    }
    SMBUS_I2C_MASTER Master = {};
    EXPECT_EQ(SmbusI2cMasterInitialize(&Master), C.Expected);
    // The master is left zeroed on failure, so no half-prepared protocol can be installed. The
    // configuration write log is not cleared between rows and must stay empty throughout.
    EXPECT_EQ(Master.Protocol.StartRequest, nullptr);
    EXPECT_TRUE(Hw.ConfigWrites().empty());
  }
}

TEST_F(SmbusI2cMasterSetupTest, InstalledOnceEnumerationIsComplete) {
  SimSmbusController Smbus(Hw);
  SMBUS_I2C_MASTER Master = {};
  // Success here means only that the master is waiting for enumeration, as the two checks below
  // confirm.
  ASSERT_EQ(SmbusI2cMasterInstall(&Master), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.HandlesWith(&gEfiI2cMasterProtocolGuid).empty());
  EXPECT_TRUE(Hw.ConfigWrites().empty()) << "nothing set up before the BARs are final";

  // Only the arrival of the protocol matters, so any non-null interface will do. Being static, the
  // marker outlives the simulated firmware that keeps its address.
  static UINT8 Marker;
  Firmware.InstallProtocol(&gEfiPciEnumerationCompleteProtocolGuid, &Marker);
  std::vector<EFI_HANDLE> Handles = Firmware.HandlesWith(&gEfiI2cMasterProtocolGuid);
  ASSERT_EQ(Handles.size(), 1u);
  EXPECT_NE(Handles[0], Firmware.ImageHandle()) << "a handle of its own";
  EXPECT_EQ(Firmware.FindProtocol(Handles[0], &gEfiI2cMasterProtocolGuid), &Master.Protocol);
  EXPECT_EQ(Master.IoBase, SimSmbusController::kIoBase);

  // Loaded after enumeration (from the shell): installed at once.
  SMBUS_I2C_MASTER Later = {};
  ASSERT_EQ(SmbusI2cMasterInstall(&Later), EFI_SUCCESS);
  EXPECT_EQ(Firmware.HandlesWith(&gEfiI2cMasterProtocolGuid).size(), 2u);
}

TEST_F(SmbusI2cMasterSetupTest, NoControllerNoMasterAndALogLine) {
  static UINT8 Marker;
  Firmware.InstallProtocol(&gEfiPciEnumerationCompleteProtocolGuid, &Marker);
  SMBUS_I2C_MASTER Master = {};
  // Enumeration is already complete, so the setup runs within this call and its failure comes back
  // directly. No controller model is created, which leaves 00:1F.3 empty.
  EXPECT_EQ(SmbusI2cMasterInstall(&Master), EFI_NOT_FOUND);
  EXPECT_TRUE(Firmware.HandlesWith(&gEfiI2cMasterProtocolGuid).empty());
  std::string Text;
  for (const SimPortAccess &Access : Hw.PortLog()) {
    if (Access.Write && Access.Port == BOARD_I2C_LOG_PORT) {
      Text += (char)Access.Value;
    }
  }
  EXPECT_EQ(Text, "SMBus host controller at 00:1F.3: Not Found\n");
}

}  // namespace
