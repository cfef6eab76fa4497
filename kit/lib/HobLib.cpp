#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

// Kept, as the platform's HOB library keeps it for its HOB functions: the
// slot driver's start-up runs this constructor in its place among the
// others. Nothing in this project reads it back; the topology reader looks
// the configuration table up itself on every run.
static VOID *mHobList = nullptr;

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  // The one check is that the list was found; the lookup's status adds
  // nothing to it, and the constructor succeeds either way.
  EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT(mHobList != ((void *) 0));
  return EFI_SUCCESS;
}

VOID *EFIAPI GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const UINT8 *Hob = (const UINT8 *)HobStart;
  while (!END_OF_HOB_LIST(Hob)) {
    if (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_GUID_EXTENSION &&
        CompareGuid(Guid, (const EFI_GUID *)(Hob + OFFSET_OF(EFI_HOB_GUID_TYPE, Name)))) {
      return (VOID *)Hob;
    }
    // A length shorter than a header would never move on: the list is broken
    // here, and the search ends rather than spin.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    Hob += GET_HOB_LENGTH(Hob);
  }
  return nullptr;
}
