// Build-time settings of the kit's libraries, fixed when an image is built.
// CMake passes the values; the emulator build changes the window base only.
//
// In a host build a few of them are variables instead (patchable, as the
// firmware kit's patchable-in-module settings are), so that tests can run
// the same code with another window size or assertion property mask.
#pragma once

#include <Base.h>

#ifndef KIT_PCIE_BASE_ADDRESS
#define KIT_PCIE_BASE_ADDRESS 0xE0000000ULL
#endif

// Levels that DebugPrint passes on, and levels that call sites compile in.
constexpr UINT32 PcdDebugPrintErrorLevel = 0x80000046U;
constexpr UINT32 PcdFixedDebugPrintErrorLevel = 0xFFFFFFFFU;

#ifdef KIT_HOST_BUILD
extern UINT64 PcdPciExpressBaseAddress;
extern UINT64 PcdPciExpressBaseSize;
extern UINT8 PcdDebugPropertyMask;
#else
constexpr UINT64 PcdPciExpressBaseAddress = KIT_PCIE_BASE_ADDRESS;
// 256 buses x 32 devices x 8 functions x 4 KiB.
constexpr UINT64 PcdPciExpressBaseSize = 0x10000000ULL;
// Assertions off; after a report an assertion would halt (0x20).
constexpr UINT8 PcdDebugPropertyMask = 0x2E;
#endif
