// Start-up of a DXE driver image. Each image describes itself with a
// DRIVER_IMAGE_STARTUP in constant data; its _ModuleEntryPoint hands that to
// ProcessDriverStartup, which is inline so that the build constants fold.
#pragma once

#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

typedef EFI_STATUS(EFIAPI *LIBRARY_CONSTRUCTOR)(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable);
typedef EFI_STATUS(EFIAPI *LIBRARY_DESTRUCTOR)(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

typedef struct {
  UINT32 RequiredUefiRevision;  // 0: no revision check
  UINT8 UnloadImageCount;       // 0: no unload handler
  const LIBRARY_CONSTRUCTOR *Constructors;  // in order of call
  UINTN ConstructorCount;
  const LIBRARY_DESTRUCTOR *Destructors;
  UINTN DestructorCount;
  EFI_IMAGE_ENTRY_POINT ModuleEntryPoint;
  EFI_IMAGE_UNLOAD UnloadImage;
} DRIVER_IMAGE_STARTUP;

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

static inline EFI_STATUS ProcessDriverStartup(const DRIVER_IMAGE_STARTUP *Image,
                                              EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  if (Image->RequiredUefiRevision != 0 &&
      SystemTable->Hdr.Revision < Image->RequiredUefiRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  // A constructor's status goes only to an assertion; the next one runs anyway.
  // The table is constant: unrolled, its calls are direct and the image
  // needs no pointer table and no base relocation for it.
#pragma clang loop unroll(full)
  for (UINTN Index = 0; Index < Image->ConstructorCount; Index++) {
    EFI_STATUS Status = Image->Constructors[Index](ImageHandle, SystemTable);
    ASSERT_EFI_ERROR(Status);
  }

  if (Image->UnloadImageCount != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                            (VOID **)&LoadedImage);
    ASSERT_EFI_ERROR(Status);
    if (!EFI_ERROR(Status)) {
      LoadedImage->Unload = Image->UnloadImage;
    }
  }

  EFI_STATUS Status = Image->ModuleEntryPoint(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    for (UINTN Index = 0; Index < Image->DestructorCount; Index++) {
      Image->Destructors[Index](ImageHandle, SystemTable);
    }
  }
  return Status;
}
