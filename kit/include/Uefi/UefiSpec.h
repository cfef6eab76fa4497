// EFI system table, boot services and runtime services (UEFI specification,
// chapter 4). Every slot is present and in order, so offsets match what the
// firmware hands over; members this system never calls are typed as
// placeholders (UEFI_UNUSED_SERVICE).
#pragma once

#include <Base.h>

typedef VOID(EFIAPI *UEFI_UNUSED_SERVICE)(VOID);

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

// Task priority levels.
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

// Event types.
#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U

typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiMaxMemoryType = 16
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enums are 32-bit in UEFI");

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             EFI_GUID *Protocol,
                                                             VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Task priority services
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory services
  UEFI_UNUSED_SERVICE AllocatePages;
  UEFI_UNUSED_SERVICE FreePages;
  UEFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Event and timer services
  EFI_CREATE_EVENT CreateEvent;
  UEFI_UNUSED_SERVICE SetTimer;
  UEFI_UNUSED_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  UEFI_UNUSED_SERVICE CheckEvent;
  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  UEFI_UNUSED_SERVICE LocateHandle;
  UEFI_UNUSED_SERVICE LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Image services
  UEFI_UNUSED_SERVICE LoadImage;
  UEFI_UNUSED_SERVICE StartImage;
  UEFI_UNUSED_SERVICE Exit;
  UEFI_UNUSED_SERVICE UnloadImage;
  UEFI_UNUSED_SERVICE ExitBootServices;
  // Miscellaneous services
  UEFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STALL Stall;
  UEFI_UNUSED_SERVICE SetWatchdogTimer;
  // Driver support services
  UEFI_UNUSED_SERVICE ConnectController;
  UEFI_UNUSED_SERVICE DisconnectController;
  // Open and close protocol services
  UEFI_UNUSED_SERVICE OpenProtocol;
  UEFI_UNUSED_SERVICE CloseProtocol;
  UEFI_UNUSED_SERVICE OpenProtocolInformation;
  // Library services
  UEFI_UNUSED_SERVICE ProtocolsPerHandle;
  UEFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  UEFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  UEFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  // 32-bit CRC services
  UEFI_UNUSED_SERVICE CalculateCrc32;
  // Miscellaneous services
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  UEFI_UNUSED_SERVICE CreateEventEx;
} EFI_BOOT_SERVICES;

#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL  // "BOOTSERV"

static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "RaiseTPL");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RestoreTPL) == 0x20, "RestoreTPL");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "AllocatePool");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 0x48, "FreePool");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == 0x50, "CreateEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SignalEvent) == 0x68, "SignalEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80, "InstallProtocolInterface");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8, "RegisterProtocolNotify");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0, "InstallConfigurationTable");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, Stall) == 0xF8, "Stall");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == 0x118, "OpenProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == 0x160, "CopyMem");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "CreateEventEx");
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178, "EFI_BOOT_SERVICES");

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U

typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Time services
  UEFI_UNUSED_SERVICE GetTime;
  UEFI_UNUSED_SERVICE SetTime;
  UEFI_UNUSED_SERVICE GetWakeupTime;
  UEFI_UNUSED_SERVICE SetWakeupTime;
  // Virtual memory services
  UEFI_UNUSED_SERVICE SetVirtualAddressMap;
  UEFI_UNUSED_SERVICE ConvertPointer;
  // Variable services
  EFI_GET_VARIABLE GetVariable;
  UEFI_UNUSED_SERVICE GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  // Miscellaneous services
  UEFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  UEFI_UNUSED_SERVICE ResetSystem;
  // Capsule services
  UEFI_UNUSED_SERVICE UpdateCapsule;
  UEFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  // Miscellaneous UEFI 2.0 service
  UEFI_UNUSED_SERVICE QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL  // "RUNTSERV"

static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "GetVariable");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "SetVariable");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "ResetSystem");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88, "EFI_RUNTIME_SERVICES");

typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL  // "IBI SYST"

static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20, "FirmwareRevision");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28, "ConsoleInHandle");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 0x40, "ConOut");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68, "NumberOfTableEntries");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "ConfigurationTable");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78, "EFI_SYSTEM_TABLE");

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);
