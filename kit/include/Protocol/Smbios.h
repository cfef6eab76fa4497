// EFI_SMBIOS_PROTOCOL (PI specification, volume 5, section 6) and the
// SMBIOS structure header (DMTF SMBIOS, section 6.1.2).
#pragma once

#include <Base.h>

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;

// Add assigns a new handle when given this one.
#define SMBIOS_HANDLE_PI_RESERVED ((EFI_SMBIOS_HANDLE)0xFFFE)

typedef struct {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;  // formatted area only; the string set follows it
  EFI_SMBIOS_HANDLE Handle;
} EFI_SMBIOS_TABLE_HEADER;
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4, "EFI_SMBIOS_TABLE_HEADER");

typedef struct _EFI_SMBIOS_PROTOCOL EFI_SMBIOS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE *SmbiosHandle,
                                           EFI_SMBIOS_TABLE_HEADER *Record);

struct _EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  VOID *UpdateString;
  VOID *Remove;
  VOID *GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(OFFSET_OF(EFI_SMBIOS_PROTOCOL, GetNext) == 24, "GetNext");
static_assert(OFFSET_OF(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32, "MajorVersion");
static_assert(sizeof(EFI_SMBIOS_PROTOCOL) == 40, "EFI_SMBIOS_PROTOCOL");

// {03583FF6-CB36-4940-947E-B9B39F4AFAF7}
extern EFI_GUID gEfiSmbiosProtocolGuid;
