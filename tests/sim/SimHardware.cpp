#include "SimHardware.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Pcd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

// Host values of the patchable build settings; tests may change them and
// must put them back.
UINT64 PcdPciExpressBaseAddress = KIT_PCIE_BASE_ADDRESS;
UINT64 PcdPciExpressBaseSize = 0x10000000ULL;
UINT8 PcdDebugPropertyMask = 0x2E;

namespace {
SimHardware *gCurrent = nullptr;

UINT32 Key(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return ((UINT32)Bus << 8) | ((UINT32)(Device & 0x1F) << 3) | (Function & 7);
}
}  // namespace

SimHardware::SimHardware() {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "SimHardware: a second instance while one is live\n");
    std::abort();
  }
  gCurrent = this;
  ExtendedCmos.fill(0xFF);  // unprogrammed extended bank
}

SimHardware::~SimHardware() { gCurrent = nullptr; }

SimHardware &SimHardware::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "SimHardware: driver code touched hardware with no instance live\n");
    std::abort();
  }
  return *gCurrent;
}

void SimHardware::AttachPortDevice(UINT16 First, UINT16 Count, SimPortDevice *Device) {
  for (UINT32 Port = First; Port < (UINT32)First + Count; Port++) {
    if (Port == 0x70 || Port == 0x71 || Port == 0x72 || Port == 0x73 ||
        !mPortDevices.emplace((UINT16)Port, Device).second) {
      std::fprintf(stderr, "SimHardware: port %#x is taken already\n", Port);
      std::abort();
    }
  }
}

void SimHardware::DetachPortDevice(SimPortDevice *Device) {
  for (auto Entry = mPortDevices.begin(); Entry != mPortDevices.end();) {
    Entry = Entry->second == Device ? mPortDevices.erase(Entry) : std::next(Entry);
  }
}

UINT8 SimHardware::PortRead(UINT16 Port) {
  UINT8 Value = 0xFF;
  auto Device = mPortDevices.find(Port);
  if (Device != mPortDevices.end()) {
    Value = Device->second->PortRead(Port);
  } else if (Port == 0x71) {
    Value = Cmos[mCmosIndex & 0x7F];
  } else if (Port == 0x73) {
    Value = ExtendedCmos[mExtendedIndex];
  }
  mPortLog.push_back({false, Port, Value});
  return Value;
}

void SimHardware::PortWrite(UINT16 Port, UINT8 Value) {
  mPortLog.push_back({true, Port, Value});
  auto Device = mPortDevices.find(Port);
  if (Device != mPortDevices.end()) {
    Device->second->PortWrite(Port, Value);
    return;
  }
  switch (Port) {
    case 0x70: mCmosIndex = Value; break;
    case 0x71: Cmos[mCmosIndex & 0x7F] = Value; break;
    case 0x72: mExtendedIndex = Value; break;
    case 0x73: ExtendedCmos[mExtendedIndex] = Value; break;
    default: break;
  }
}

UINT8 *SimHardware::AddPciFunction(UINT8 Bus, UINT8 Device, UINT8 Function) {
  auto &Space = mConfig[Key(Bus, Device, Function)];
  Space.fill(0);
  return Space.data();
}

UINT8 *SimHardware::PciFunction(UINT8 Bus, UINT8 Device, UINT8 Function) {
  auto Found = mConfig.find(Key(Bus, Device, Function));
  return Found == mConfig.end() ? nullptr : Found->second.data();
}

void SimHardware::RemovePciFunction(UINT8 Bus, UINT8 Device, UINT8 Function) {
  mConfig.erase(Key(Bus, Device, Function));
}

UINT32 SimHardware::MemoryRead(UINTN Address, UINT8 Width) {
  UINTN Bytes = Width / 8;
  if (Address < PcdPciExpressBaseAddress ||
      Address - PcdPciExpressBaseAddress + Bytes > PcdPciExpressBaseSize) {
    mFaults.push_back("memory read outside the configuration window");
    return 0xFFFFFFFF;
  }
  UINTN Offset = Address - PcdPciExpressBaseAddress;
  UINT32 Register = (UINT32)(Offset & 0xFFF);
  if (Register + Bytes > 0x1000) {
    mFaults.push_back("configuration read crosses a function's 4 KiB");
  }
  UINT32 Value = Width == 32 ? 0xFFFFFFFFu : (1u << Width) - 1;
  auto Found = mConfig.find((UINT32)(Offset >> 12));
  if (Found != mConfig.end() && Register + Bytes <= 0x1000) {
    Value = 0;
    for (UINTN Index = 0; Index < Bytes; Index++) {
      Value |= (UINT32)Found->second[Register + Index] << (8 * Index);
    }
  }
  mConfigLog.push_back({Width, Offset, Value, (Offset & (Bytes - 1)) != 0});
  if (mConfigLog.back().Unaligned) {
    mUnaligned.push_back(mConfigLog.back());
  }
  return Value;
}

void SimHardware::MemoryWrite8(UINTN Address, UINT8 Value) {
  if (Address < PcdPciExpressBaseAddress ||
      Address - PcdPciExpressBaseAddress >= PcdPciExpressBaseSize) {
    mFaults.push_back("memory write outside the configuration window");
    return;
  }
  UINTN Offset = Address - PcdPciExpressBaseAddress;
  mConfigWrites.push_back({Offset, Value});
  auto Found = mConfig.find((UINT32)(Offset >> 12));
  if (Found != mConfig.end()) {
    Found->second[Offset & 0xFFF] = Value;
  }
}

std::ostream &operator<<(std::ostream &Out, const SimConfigWrite &Write) {
  return Out << "{write @" << std::hex << Write.Address << " = " << (int)Write.Value << std::dec
             << "}";
}

std::ostream &operator<<(std::ostream &Out, const SimPortAccess &Access) {
  return Out << "{" << (Access.Write ? "out " : "in ") << std::hex << Access.Port << " "
             << (int)Access.Value << std::dec << "}";
}

std::ostream &operator<<(std::ostream &Out, const SimConfigRead &Read) {
  return Out << "{" << (int)Read.Width << "-bit @" << std::hex << Read.Address << " = "
             << Read.Value << std::dec << (Read.Unaligned ? " unaligned" : "") << "}";
}

// --- The seam's host instances ---

UINT8 EFIAPI IoRead8(UINTN Port) { return SimHardware::Current().PortRead((UINT16)Port); }

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  SimHardware::Current().PortWrite((UINT16)Port, Value);
  return Value;
}

UINT8 EFIAPI MmioRead8(UINTN Address) { return (UINT8)SimHardware::Current().MemoryRead(Address, 8); }

UINT16 EFIAPI MmioRead16(UINTN Address) {
  return (UINT16)SimHardware::Current().MemoryRead(Address, 16);
}

UINT32 EFIAPI MmioRead32(UINTN Address) { return SimHardware::Current().MemoryRead(Address, 32); }

UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  SimHardware::Current().MemoryWrite8(Address, Value);
  return Value;
}

VOID EFIAPI CpuBreakpoint(VOID) { SimHardware::Current().Breakpoints++; }

// Recorded, not executed: a test would otherwise never end.
VOID EFIAPI CpuDeadLoop(VOID) { SimHardware::Current().DeadLoops++; }
