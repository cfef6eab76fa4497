// Processor primitives and unaligned little-endian loads.
#pragma once

#include <Base.h>

// Hardware seam (kit/arch/x64 in the image, the simulation on the host).
VOID EFIAPI CpuBreakpoint(VOID);
VOID EFIAPI CpuDeadLoop(VOID);

// Descriptors packed by other firmware put fields at any alignment; x64
// loads them directly, but the byte-wise form keeps the compiler honest.
static inline UINT16 ReadUnaligned16(const VOID *Buffer) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

static inline UINT32 ReadUnaligned32(const VOID *Buffer) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
         ((UINT32)Bytes[3] << 24);
}
