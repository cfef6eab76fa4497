#include "CmosReset.h"

#include <DriverSupport.h>
#include <Library/CmosLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_GUID gIpmiCmosClearVariableGuid = {0x675B8766, 0x7F03, 0x4181, {0x9B, 0xE1, 0x73, 0xBC, 0x45, 0xDF, 0xF7, 0x99}};

// Set by the firmware component that takes the request; one byte. Spelt
// out character by character: CHAR16 is char16_t in our kit but unsigned
// short in MdePkg, and C++ lets a u"" literal initialise only the former.
static CHAR16 mIpmiCmosClearVariableName[] = {u'I', u'p', u'm', u'i', u'C', u'm', u'o',
                                              u's', u'C', u'l', u'e', u'a', u'r', u'\0'};

#define CMOS_CLEAR_REQUESTED 0x01

// Extended-CMOS locations cleared on request; the firmware that reads them
// later gives them their meaning.
#define CMOS_CLEAR_FIRST_LOCATION 0x06
#define CMOS_CLEAR_SECOND_LOCATION 0x07
#define CMOS_CLEAR_VALUE 0x00

EFI_STATUS EFIAPI CmosResetEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT8 Request = 0;
  UINTN DataSize = sizeof(Request);

  InitServiceTableCache(ImageHandle, SystemTable);

  // A one-byte buffer: a longer variable gives EFI_BUFFER_TOO_SMALL and is no
  // request. The attributes are not asked for; any storage class counts.
  EFI_STATUS Status = gRT->GetVariable(mIpmiCmosClearVariableName, &gIpmiCmosClearVariableGuid,
                                       nullptr, &DataSize, &Request);
  if (Status != EFI_SUCCESS || Request != CMOS_CLEAR_REQUESTED) {
    return EFI_SUCCESS;
  }

  // The variable is left as it is: its owner clears it, and until then the
  // locations are cleared again at every boot.
  CmosWrite8(CMOS_EXTENDED_INDEX_PORT, CMOS_CLEAR_FIRST_LOCATION, CMOS_CLEAR_VALUE);
  CmosWrite8(CMOS_EXTENDED_INDEX_PORT, CMOS_CLEAR_SECOND_LOCATION, CMOS_CLEAR_VALUE);
  return EFI_SUCCESS;
}
