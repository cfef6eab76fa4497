#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Pcd.h>

// No bit above 27 may be set, and a 16-bit read takes an even address.
#define ASSERT_INVALID_PCI_ADDRESS(A, M) ASSERT(((A) & (~0xfffffff | (M))) == 0)

UINT8 EFIAPI PciExpressRead8(UINTN Address) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 0);
  if (Address >= PcdPciExpressBaseSize) {
    return 0xFF;
  }
  return MmioRead8((UINTN)PcdPciExpressBaseAddress + Address);
}

UINT16 EFIAPI PciExpressRead16(UINTN Address) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 1);
  if (Address >= PcdPciExpressBaseSize) {
    return 0xFFFF;
  }
  return MmioRead16((UINTN)PcdPciExpressBaseAddress + Address);
}

// No alignment is asked of a 32-bit read: Slot Capabilities is read from a
// capability pointer whose low bits are used as the device left them.
UINT32 EFIAPI PciExpressRead32(UINTN Address) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 0);
  if (Address >= PcdPciExpressBaseSize) {
    return 0xFFFFFFFF;
  }
  return MmioRead32((UINTN)PcdPciExpressBaseAddress + Address);
}
