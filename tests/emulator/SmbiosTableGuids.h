// The configuration-table GUIDs under which the firmware publishes its SMBIOS
// entry point (SMBIOS specification, "Structure table entry point" for the
// 32-bit 2.1 form and "SMBIOS 3.0 (64-bit) entry point"; UEFI lists both
// among the configuration tables), and that of the ACPI 2.0 RSDP (UEFI,
// "Industry standard configuration tables"). Emulator only: the SMBIOS dump
// looks them up; the host's GUID test holds them to their registry form.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gSmbiosTableGuid = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gSmbios3TableGuid = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
inline constexpr EFI_GUID gEfiAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
