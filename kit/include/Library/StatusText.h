// The names "%r" prints for EFI_STATUS values. One table, used by the print
// library's %r, the host's simulated debug service and the emulator's board
// fixture alike.
#pragma once

#include <Base.h>

// "Success", "Not Found", ...; NULL for a value outside the known set.
const CHAR8 *EFIAPI EfiStatusName(EFI_STATUS Status);

// AsciiVSPrint with "%r" shown by name.
UINTN EFIAPI AsciiVSPrintWithStatusNames(CHAR8 *StartOfBuffer, UINTN BufferSize,
                                         const CHAR8 *FormatString, VA_LIST Marker);
