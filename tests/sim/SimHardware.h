// The host's side of the hardware seam: IoRead8/IoWrite8, MmioRead8/16/32,
// CpuBreakpoint and CpuDeadLoop land here instead of touching a machine.
//
//   SimHardware Hw;                                  // one live instance at a time
//   Hw.Cmos[0x55] = 0x3D;                            // open the debug gate
//   UINT8 *Cfg = Hw.AddPciFunction(0x20, 3, 2);      // 4 KiB, reads all ones elsewhere
//   Cfg[0x34] = 0x40;
//   ... run driver code ...
//   EXPECT_EQ(Hw.PortLog()[0], (SimPortAccess{true, 0x70, 0x55}));
//   EXPECT_EQ(Hw.ConfigLog().size(), 3u);
//
// The port bus holds the standard CMOS bank (index 0x70, data 0x71; bit 7 of
// the index is the NMI mask) and the extended bank (index 0x72, data 0x73),
// and any device a test attaches (SimPortDevice: the KCS interface of
// SimKcs.h). Other ports read 0xFF and ignore writes. Memory reads (and the byte
// writes of MemoryWrite8) are taken as PCI Express configuration accesses at
// the window base; a read outside the window
// or across the end of a function's 4 KiB is a fault the test reports. A
// read inside the 4 KiB that is not at a multiple of its width is served
// (the memory-mapped window takes it, and the capability pointers the
// drivers follow may have low bits set) but is marked in the log and kept
// in UnalignedReads(), so a test sees every one.
#pragma once

#include <Base.h>

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

struct SimPortAccess {
  bool Write;
  UINT16 Port;
  UINT8 Value;  // written, or read back
  bool operator==(const SimPortAccess &Other) const {
    return Write == Other.Write && Port == Other.Port && Value == Other.Value;
  }
};

std::ostream &operator<<(std::ostream &Out, const SimPortAccess &Access);

struct SimConfigRead {
  UINT8 Width;     // 8, 16 or 32
  UINTN Address;   // configuration address: offset into the window
  UINT32 Value;
  // Not at a multiple of its width. Set by the log, not compared: a test
  // that pins an unaligned read pins its address already.
  bool Unaligned = false;
  bool operator==(const SimConfigRead &Other) const {
    return Width == Other.Width && Address == Other.Address && Value == Other.Value;
  }
};
std::ostream &operator<<(std::ostream &Out, const SimConfigRead &Read);

// A byte written into configuration space (only the emulated board's SMBus
// master writes it).
struct SimConfigWrite {
  UINTN Address;  // configuration address: offset into the window
  UINT8 Value;
  bool operator==(const SimConfigWrite &Other) const {
    return Address == Other.Address && Value == Other.Value;
  }
};
std::ostream &operator<<(std::ostream &Out, const SimConfigWrite &Write);

// A device on the port bus, claiming a range of ports.
class SimPortDevice {
 public:
  virtual ~SimPortDevice() = default;
  virtual UINT8 PortRead(UINT16 Port) = 0;
  virtual void PortWrite(UINT16 Port, UINT8 Value) = 0;
};

class SimHardware {
 public:
  SimHardware();
  ~SimHardware();
  SimHardware(const SimHardware &) = delete;
  SimHardware &operator=(const SimHardware &) = delete;

  static SimHardware &Current();

  // --- Port bus ---
  std::array<UINT8, 128> Cmos{};           // standard bank
  std::array<UINT8, 256> ExtendedCmos{};   // extended bank
  const std::vector<SimPortAccess> &PortLog() const { return mPortLog; }
  void ClearPortLog() { mPortLog.clear(); }
  UINT8 PortRead(UINT16 Port);
  void PortWrite(UINT16 Port, UINT8 Value);
  // Ports First .. First + Count - 1 go to Device until it is detached (or
  // this instance ends); a port claimed twice aborts the test.
  void AttachPortDevice(UINT16 First, UINT16 Count, SimPortDevice *Device);
  void DetachPortDevice(SimPortDevice *Device);

  // --- PCI Express configuration space ---
  // Adds a present function, its 4 KiB zeroed, and returns them for filling.
  UINT8 *AddPciFunction(UINT8 Bus, UINT8 Device, UINT8 Function);
  UINT8 *PciFunction(UINT8 Bus, UINT8 Device, UINT8 Function);
  void RemovePciFunction(UINT8 Bus, UINT8 Device, UINT8 Function);
  const std::vector<SimConfigRead> &ConfigLog() const { return mConfigLog; }
  void ClearConfigLog() { mConfigLog.clear(); }
  UINT32 MemoryRead(UINTN Address, UINT8 Width);
  // A byte write: stored in a present function (its registers are plain
  // memory here; a device model reads them), dropped for an absent one, a
  // fault outside the window. Every write is logged.
  void MemoryWrite8(UINTN Address, UINT8 Value);
  const std::vector<SimConfigWrite> &ConfigWrites() const { return mConfigWrites; }

  // --- Processor ---
  unsigned Breakpoints = 0;
  unsigned DeadLoops = 0;

  // Faults seen: reads outside the window, or across a function's 4 KiB.
  const std::vector<std::string> &Faults() const { return mFaults; }
  // Every configuration read not at a multiple of its width, in order.
  const std::vector<SimConfigRead> &UnalignedReads() const { return mUnaligned; }

 private:
  UINT8 mCmosIndex = 0;
  UINT8 mExtendedIndex = 0;
  std::vector<SimPortAccess> mPortLog;
  std::map<UINT16, SimPortDevice *> mPortDevices;
  std::map<UINT32, std::array<UINT8, 4096>> mConfig;  // key: bus, device, function
  std::vector<SimConfigRead> mConfigLog;
  std::vector<SimConfigRead> mUnaligned;
  std::vector<SimConfigWrite> mConfigWrites;
  std::vector<std::string> mFaults;
};

// Little-endian stores for building configuration space and HOBs.
inline void Put16(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}
inline void Put32(UINT8 *At, UINT32 Value) {
  Put16(At, (UINT16)Value);
  Put16(At + 2, (UINT16)(Value >> 16));
}
