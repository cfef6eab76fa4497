// ASCII formatting into a bounded buffer, by the firmware print conventions:
// %a (ASCII string), %c, %d %i %u %x %X with the flags '0', '-' and a width,
// 'l' or 'L' for a 64-bit integer, %p, %r and %%. Without
// 'l'/'L' an integer is taken as 32 bits from its 8-byte slot.
#pragma once

#include <Base.h>

// Always NUL-terminates within BufferSize (when non-zero); returns the
// number of characters written, the NUL not counted.
//
// AsciiSPrint is what images name their records with: it takes literal
// text, %% and %d %i %u %x %X ('l'/'L' allowed, no flags or width), and
// shows any other conversion as it stands, so an image that calls only it
// carries the integer path alone.
UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
// Every conversion. %r prints a status in hex here; AsciiVSPrintWithStatusNames
// (StatusText.h) prints its name, so images that never format a status
// carry no name table.
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                          VA_LIST Marker);

typedef const CHAR8 *(EFIAPI *EFI_STATUS_NAME)(EFI_STATUS Status);
UINTN EFIAPI BasePrintLibVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                                 VA_LIST Marker, EFI_STATUS_NAME StatusName);
