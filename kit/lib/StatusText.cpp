/*
 * Turns status codes into text for the formatter's %r conversion. AsciiVSPrintWithStatusNames
 * hands EfiStatusName to BasePrintLibVSPrint as a callback, and a null from it makes the formatter
 * print the value in hex.
 */
#include <Library/PrintLib.h>
#include <Library/StatusText.h>

// Indexed by the error code without its top bit, so order matters and the null entries at 29 and
// 30 hold places that keep End of File at 31.
static const CHAR8 *const mErrorNames[] = {
    nullptr,                 // 0 is success, not an error
    "Load Error",            "Invalid Parameter",  "Unsupported",        "Bad Buffer Size",
    "Buffer Too Small",      "Not Ready",          "Device Error",       "Write Protected",
    "Out of Resources",      "Volume Corrupt",     "Volume Full",        "No Media",
    "Media changed",         "Not Found",          "Access Denied",      "No Response",
    "No mapping",            "Time out",           "Not started",        "Already started",
    "Aborted",               "ICMP Error",         "TFTP Error",         "Protocol Error",
    "Incompatible Version",  "Security Violation", "CRC Error",          "End of Media",
    nullptr,                 nullptr,              "End of File",        "Invalid Language",
    "Compromised Data",      "IP Address Conflict", "HTTP Error",
};

static const CHAR8 *const mWarningNames[] = {
    "Success",           "Warning Unknown Glyph", "Warning Delete Failure",
    "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data",
    "Warning File System", "Warning Reset Required",
};

const CHAR8 *EFIAPI EfiStatusName(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    // Clearing the top bit leaves the table index: 0x800000000000000E becomes 14, "Not Found".
    // Codes past the table give null.
    UINTN Code = Status & ~MAX_BIT;
    return Code < ARRAY_SIZE(mErrorNames) ? mErrorNames[Code] : nullptr;
  }
  return Status < ARRAY_SIZE(mWarningNames) ? mWarningNames[Status] : nullptr;
}

UINTN EFIAPI AsciiVSPrintWithStatusNames(CHAR8 *StartOfBuffer, UINTN BufferSize,
                                         const CHAR8 *FormatString, VA_LIST Marker) {
  return BasePrintLibVSPrint(StartOfBuffer, BufferSize, FormatString, Marker, EfiStatusName);
}
