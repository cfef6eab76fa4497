// Port I/O and memory-mapped reads: the hardware seam. Each call is exactly
// one access of the named width, in program order.
#pragma once

#include <Base.h>

UINT8 EFIAPI IoRead8(UINTN Port);
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value);
// Only the emulator's fixture uses it (QEMU's fw_cfg selector is a 16-bit
// register); the host seam has no instance of it.
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value);

UINT8 EFIAPI MmioRead8(UINTN Address);
UINT16 EFIAPI MmioRead16(UINTN Address);
UINT32 EFIAPI MmioRead32(UINTN Address);

// Only the emulated board's SMBus master writes memory (configuration space,
// arch/x64/MmioWriteX64.cpp): an archive member of its own, so no product
// image links it.
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value);
