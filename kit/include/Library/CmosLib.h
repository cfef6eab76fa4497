// CMOS banks are index/data port pairs: the location goes to the index port
// and the data port then reads or writes it. The standard bank is at
// 0x70/0x71, the extended bank at 0x72/0x73. Each pair is written here only.
#pragma once

#include <Library/IoLib.h>

#define CMOS_STANDARD_INDEX_PORT 0x70
#define CMOS_EXTENDED_INDEX_PORT 0x72
#define CMOS_DATA_PORT_OFFSET 1

// Neither leaves the index as it found it; nothing here masks interrupts.
static inline UINT8 CmosRead8(UINTN IndexPort, UINT8 Location) {
  IoWrite8(IndexPort, Location);
  return IoRead8(IndexPort + CMOS_DATA_PORT_OFFSET);
}

static inline VOID CmosWrite8(UINTN IndexPort, UINT8 Location, UINT8 Value) {
  IoWrite8(IndexPort, Location);
  IoWrite8(IndexPort + CMOS_DATA_PORT_OFFSET, Value);
}
