// Expander probe application, test-only: runs the board's expander
// operations through ExpanderAccessProtocol as another driver would, and
// writes one line per operation to a debugcon port:
//   write 41 03 F0 -> Success
//   read 41 03 -> F0 Success
//   read 42 00 -> No Response        (a failed read has no value)
#include <Library/UefiBootServicesTableLib.h>

#include <ExpanderAccessProtocol.h>

#include "EmulatorSupport.h"

static VOID RunOperation(EXPANDER_ACCESS_PROTOCOL *Expander,
                         const BOARD_EXPANDER_OPERATION *Operation) {
  UINTN Address = Operation->SlaveAddress;
  UINTN Register = Operation->Register;
  if (Operation->Operation == BOARD_EXPANDER_WRITE) {
    EFI_STATUS Status = Expander->WriteRegister((UINT64)(UINTN)Expander, 0, Address,
                                                Operation->Register, Operation->Value);
    PortPrint(BOARD_EXPANDER_PORT, "write %02X %02X %02X -> %r\n", Address, Register,
              (UINTN)Operation->Value, Status);
    return;
  }
  UINT8 Value = 0;
  EFI_STATUS Status =
      Expander->ReadRegister((UINT64)(UINTN)Expander, 0, Address, Operation->Register, &Value);
  if (EFI_ERROR(Status)) {
    PortPrint(BOARD_EXPANDER_PORT, "read %02X %02X -> %r\n", Address, Register, Status);
  } else {
    PortPrint(BOARD_EXPANDER_PORT, "read %02X %02X -> %02X %r\n", Address, Register,
              (UINTN)Value, Status);
  }
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UINT16 Selector;
  UINT32 Size;
  if (!FwCfgFindFile(BOARD_FW_CFG_EXPANDER, &Selector, &Size) || Size == 0) {
    return EFI_SUCCESS;  // the board runs no operation
  }
  EXPANDER_ACCESS_PROTOCOL *Expander;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gExpanderAccessProtocolGuid, nullptr, (VOID **)&Expander);
  if (EFI_ERROR(Status)) {
    PortPrint(BOARD_EXPANDER_PORT, "ExpanderAccessProtocol -> %r\n", Status);
    return Status;
  }
  BOARD_EXPANDER_OPERATION *Operations;
  Status = gBS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Operations);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FwCfgRead(Selector, Operations, Size);
  for (UINTN Index = 0; Index < Size / sizeof(*Operations); Index++) {
    RunOperation(Expander, &Operations[Index]);
  }
  gBS->FreePool(Operations);
  return EFI_SUCCESS;
}
