// What every fuzz target sets up for one input: the simulated firmware and
// hardware, the kit's table pointers, a debug service, and the CMOS gate
// opened or closed by the input, so message paths are exercised too.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdio>
#include <cstdlib>

#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"

struct FuzzBoard {
  SimFirmware Firmware;
  SimHardware Hw;
  SimDebugService Debug;

  explicit FuzzBoard(bool GateOpen) {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    Hw.Cmos[0x55] = GateOpen ? 0x3D : 0x00;
    Debug.Install();
  }
  ~FuzzBoard() { ResetModuleState(); }
};

// A broken invariant is a finding: libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(Condition)                                                  \
  do {                                                                         \
    if (!(Condition)) {                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #Condition); \
      std::abort();                                                            \
    }                                                                          \
  } while (0)
