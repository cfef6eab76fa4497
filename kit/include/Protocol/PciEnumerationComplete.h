// The PCI Enumeration Complete protocol (PI specification, volume 5): a
// marker installed by the PCI bus driver once bus numbers and resources are
// final. Its interface carries no data.
#pragma once

#include <Base.h>

// {30CFE3E7-3DE1-4586-BE20-DEABA1B3B793}
extern EFI_GUID gEfiPciEnumerationCompleteProtocolGuid;
