// Reads of PCI Express configuration space through the memory-mapped
// window (PCI Express Base Specification, "Enhanced Configuration Access
// Mechanism"). Only segment group 0 is reachable.
#pragma once

#include <Base.h>

// Bus in bits 27..20, device in 19..15, function in 14..12, register in
// 11..0. Every argument is masked to its field, never rejected.
#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register)                      \
  ((((UINTN)(Bus) & 0xFF) << 20) | (((UINTN)(Device) & 0x1F) << 15) |                  \
   (((UINTN)(Function) & 0x07) << 12) | ((UINTN)(Register) & 0xFFF))

// An address at or beyond the window size reads as all ones of the width
// and touches no memory.
UINT8 EFIAPI PciExpressRead8(UINTN Address);
UINT16 EFIAPI PciExpressRead16(UINTN Address);
UINT32 EFIAPI PciExpressRead32(UINTN Address);

// A byte written through the window (lib/PciExpressWriteLib.cpp, an archive
// member of its own that only the emulated board's SMBus master links). An
// address at or beyond the window size is dropped.
UINT8 EFIAPI PciExpressWrite8(UINTN Address, UINT8 Value);
