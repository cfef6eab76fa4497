// Hand-off blocks (PI specification, volume 3, chapter 5). The HOB list is
// handed to DXE through the system table's configuration table under
// gEfiHobListGuid.
#pragma once

#include <Base.h>
#include <Library/BaseLib.h>

#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;  // size of the whole HOB in bytes, header included
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");
static_assert(OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength) == 2, "HobLength");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // GUID-specific data follows.
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE");
static_assert(OFFSET_OF(EFI_HOB_GUID_TYPE, Name) == 8, "Name");

// HOBs start 8-byte aligned in a well-formed list; the loads do not rely on it.
#define GET_HOB_TYPE(Hob) ReadUnaligned16((const UINT8 *)(Hob) + OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobType))
#define GET_HOB_LENGTH(Hob) ReadUnaligned16((const UINT8 *)(Hob) + OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength))
#define GET_NEXT_HOB(Hob) ((VOID *)((UINT8 *)(Hob) + GET_HOB_LENGTH(Hob)))
#define END_OF_HOB_LIST(Hob) (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
#define GET_GUID_HOB_DATA_SIZE(GuidHob) \
  ((UINT16)(GET_HOB_LENGTH(GuidHob) - sizeof(EFI_HOB_GUID_TYPE)))

// {7739F24C-93D7-11D4-9A3A-0090273FC14D}
extern EFI_GUID gEfiHobListGuid;
