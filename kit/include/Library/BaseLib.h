// Processor primitives and unaligned little-endian loads.
#pragma once

#include <Base.h>

// Hardware seam (kit/arch/x64 in the image, the simulation on the host).
VOID EFIAPI CpuBreakpoint(VOID);
VOID EFIAPI CpuDeadLoop(VOID);

// Descriptors packed by other firmware put fields at any alignment. A copy
// of the bytes makes no alignment assumption, and x64 does it with one load;
// both the image and the host are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian loads");

static inline UINT16 ReadUnaligned16(const VOID *Buffer) {
  UINT16 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

static inline UINT32 ReadUnaligned32(const VOID *Buffer) {
  UINT32 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

static inline UINT64 ReadUnaligned64(const VOID *Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
