// Writes of PCI Express configuration space through the memory-mapped
// window, apart from the reads so that only an image that writes links it.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Pcd.h>

UINT8 EFIAPI PciExpressWrite8(UINTN Address, UINT8 Value) {
  ASSERT((Address & ~(UINTN)0xfffffff) == 0);
  if (Address >= PcdPciExpressBaseSize) {
    return Value;
  }
  return MmioWrite8((UINTN)PcdPciExpressBaseAddress + Address, Value);
}
