// The PCI Enumeration Complete protocol for host tests: the PCI bus driver
// installs it, with no data, once bus numbers are final.
//
//   SimFirmware Firmware;
//   InstallPciEnumerationComplete();   // a new instance on a new handle; notifications run
#pragma once

#include <Protocol/PciEnumerationComplete.h>

#include "SimFirmware.h"

inline EFI_HANDLE InstallPciEnumerationComplete() {
  static UINT8 Marker;  // the interface carries nothing
  return SimFirmware::Current().InstallProtocol(&gEfiPciEnumerationCompleteProtocolGuid, &Marker);
}
