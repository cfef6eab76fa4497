#include "SimFirmware.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <DriverSupport.h>
#include <DebugServiceProtocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
SimFirmware *gCurrent = nullptr;

UINT64 U(const void *Pointer) { return (UINT64)(uintptr_t)Pointer; }
const EFI_GUID kNoGuid = {};
}  // namespace

bool operator==(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

std::string GuidToString(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// The slots of the tables that no test models, by table and name.
#define SIM_UNMODELLED_SERVICES(X)                                                 \
  X(mBootServices, AllocatePages) X(mBootServices, FreePages)                      \
  X(mBootServices, GetMemoryMap) X(mBootServices, SetTimer)                        \
  X(mBootServices, WaitForEvent) X(mBootServices, CheckEvent)                      \
  X(mBootServices, LocateHandle) X(mBootServices, LocateDevicePath)                \
  X(mBootServices, LoadImage) X(mBootServices, StartImage) X(mBootServices, Exit)  \
  X(mBootServices, UnloadImage) X(mBootServices, ExitBootServices)                 \
  X(mBootServices, GetNextMonotonicCount)                                          \
  X(mBootServices, SetWatchdogTimer) X(mBootServices, ConnectController)           \
  X(mBootServices, DisconnectController) X(mBootServices, OpenProtocol)            \
  X(mBootServices, CloseProtocol) X(mBootServices, OpenProtocolInformation)        \
  X(mBootServices, ProtocolsPerHandle) X(mBootServices, LocateHandleBuffer)        \
  X(mBootServices, InstallMultipleProtocolInterfaces)                              \
  X(mBootServices, UninstallMultipleProtocolInterfaces)                            \
  X(mBootServices, CalculateCrc32) X(mBootServices, CreateEventEx)                 \
  X(mRuntimeServices, GetTime) X(mRuntimeServices, SetTime)                        \
  X(mRuntimeServices, GetWakeupTime) X(mRuntimeServices, SetWakeupTime)            \
  X(mRuntimeServices, SetVirtualAddressMap) X(mRuntimeServices, ConvertPointer)    \
  X(mRuntimeServices, GetNextVariableName) X(mRuntimeServices, GetNextHighMonotonicCount) \
  X(mRuntimeServices, ResetSystem) X(mRuntimeServices, UpdateCapsule)              \
  X(mRuntimeServices, QueryCapsuleCapabilities) X(mRuntimeServices, QueryVariableInfo)

// The EFIAPI entries of the tables: each forwards to the live instance.
struct SimTrampolines {
  static SimFirmware &F() { return SimFirmware::Current(); }

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    SimFirmware &Fw = F();
    EFI_TPL Old = Fw.mTpl;
    if (NewTpl < Old) {
      Fw.mTplRuleBroken = true;  // UEFI forbids raising to a lower TPL
    }
    Fw.Log("RaiseTPL", nullptr, {NewTpl}, Old);
    Fw.mTpl = NewTpl;
    return Old;
  }

  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
    SimFirmware &Fw = F();
    if (OldTpl > Fw.mTpl) {
      Fw.mTplRuleBroken = true;  // restoring may only lower the TPL
    }
    Fw.Log("RestoreTPL", nullptr, {OldTpl}, EFI_SUCCESS);
    Fw.mTpl = OldTpl;
    Fw.DispatchEvents();
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
    SimFirmware &Fw = F();
    EFI_STATUS Status;
    Fw.mAllocationCount++;
    if (Fw.TakeInjectedFailure(SimService::AllocatePool, &Status)) {
      return Fw.Log("AllocatePool", nullptr, {(UINT64)PoolType, Size}, Status);
    }
    if (Fw.mFailAllocation != 0 &&
        (Fw.mAllocationCount == Fw.mFailAllocation ||
         (Fw.mFailAllocationPersist && Fw.mAllocationCount > Fw.mFailAllocation))) {
      return Fw.Log("AllocatePool", nullptr, {(UINT64)PoolType, Size}, EFI_OUT_OF_RESOURCES);
    }
    if (Buffer == nullptr) {
      return Fw.Log("AllocatePool", nullptr, {(UINT64)PoolType, Size}, EFI_INVALID_PARAMETER);
    }
    // Fill with a pattern so a caller that forgets to clear the buffer shows.
    VOID *Memory = std::malloc(Size == 0 ? 1 : Size);
    std::memset(Memory, 0xAF, Size);
    Fw.mPool[Memory] = Size;
    if (Fw.mPool.size() > Fw.mPeakPool) {
      Fw.mPeakPool = Fw.mPool.size();
    }
    *Buffer = Memory;
    return Fw.Log("AllocatePool", nullptr, {(UINT64)PoolType, Size}, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    SimFirmware &Fw = F();
    auto Found = Fw.mPool.find(Buffer);
    if (Found == Fw.mPool.end()) {
      Fw.mBadFree = true;
      return Fw.Log("FreePool", nullptr, {U(Buffer)}, EFI_INVALID_PARAMETER);
    }
    std::free(Buffer);
    Fw.mPool.erase(Found);
    return Fw.Log("FreePool", nullptr, {U(Buffer)}, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *Event) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {Type, NotifyTpl, U((const void *)NotifyFunction), U(NotifyContext),
                                U(Event)};
    EFI_STATUS Status;
    if (Fw.TakeInjectedFailure(SimService::CreateEvent, &Status)) {
      return Fw.Log("CreateEvent", nullptr, Args, Status);
    }
    bool Notify = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
    if (Event == nullptr ||
        (Notify && (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION ||
                    NotifyTpl >= TPL_HIGH_LEVEL))) {
      return Fw.Log("CreateEvent", nullptr, Args, EFI_INVALID_PARAMETER);
    }
    Fw.mEventStorage.push_back(std::make_unique<UINT8>(0));
    EFI_EVENT NewEvent = Fw.mEventStorage.back().get();
    Fw.mEvents[NewEvent] = SimEvent{Type, NotifyTpl, NotifyFunction, NotifyContext, false, 0, {}};
    *Event = NewEvent;
    return Fw.Log("CreateEvent", nullptr, Args, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    SimFirmware &Fw = F();
    auto Found = Fw.mEvents.find(Event);
    if (Found == Fw.mEvents.end()) {
      return Fw.Log("SignalEvent", nullptr, {U(Event)}, EFI_INVALID_PARAMETER);
    }
    Fw.MarkPending(&Found->second);
    Fw.Log("SignalEvent", nullptr, {U(Event)}, EFI_SUCCESS);
    Fw.DispatchEvents();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    SimFirmware &Fw = F();
    EFI_STATUS Status = Fw.mEvents.erase(Event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    return Fw.Log("CloseEvent", nullptr, {U(Event)}, Status);
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {U(Handle), (UINT64)InterfaceType, U(Interface)};
    const EFI_GUID &Guid = Protocol != nullptr ? *Protocol : kNoGuid;
    EFI_STATUS Status;
    if (Fw.TakeInjectedFailure(SimService::InstallProtocolInterface, &Status)) {
      return Fw.Log("InstallProtocolInterface", &Guid, Args, Status);
    }
    if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
      return Fw.Log("InstallProtocolInterface", &Guid, Args, EFI_INVALID_PARAMETER);
    }
    if (*Handle != nullptr && Fw.FindProtocol(*Handle, Protocol) != nullptr) {
      return Fw.Log("InstallProtocolInterface", &Guid, Args, EFI_INVALID_PARAMETER);
    }
    if (*Handle == nullptr) {
      *Handle = Fw.NewHandle();
    }
    Fw.mProtocols.push_back({*Handle, *Protocol, Interface});
    Fw.Log("InstallProtocolInterface", &Guid, Args, EFI_SUCCESS);
    Fw.NotifyInstall(*Protocol);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                      VOID *OldInterface, VOID *NewInterface) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {U(Handle), U(OldInterface), U(NewInterface)};
    for (auto &Entry : Fw.mProtocols) {
      if (Entry.Handle == Handle && Entry.Guid == *Protocol && Entry.Interface == OldInterface) {
        Entry.Interface = NewInterface;
        Fw.Log("ReinstallProtocolInterface", Protocol, Args, EFI_SUCCESS);
        Fw.NotifyInstall(*Protocol);
        return EFI_SUCCESS;
      }
    }
    return Fw.Log("ReinstallProtocolInterface", Protocol, Args, EFI_NOT_FOUND);
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                      VOID *Interface) {
    SimFirmware &Fw = F();
    for (auto It = Fw.mProtocols.begin(); It != Fw.mProtocols.end(); ++It) {
      if (It->Handle == Handle && It->Guid == *Protocol && It->Interface == Interface) {
        Fw.mProtocols.erase(It);
        return Fw.Log("UninstallProtocolInterface", Protocol, {U(Handle), U(Interface)},
                      EFI_SUCCESS);
      }
    }
    return Fw.Log("UninstallProtocolInterface", Protocol, {U(Handle), U(Interface)},
                  EFI_NOT_FOUND);
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                          VOID **Interface) {
    SimFirmware &Fw = F();
    VOID *Found = Fw.FindProtocol(Handle, Protocol);
    if (Interface != nullptr) {
      *Interface = Found;
    }
    return Fw.Log("HandleProtocol", Protocol, {U(Handle), U(Interface)},
                  Found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED);
  }

  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event,
                                                  VOID **Registration) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {U(Event), U(Registration)};
    EFI_STATUS Status;
    if (Fw.TakeInjectedFailure(SimService::RegisterProtocolNotify, &Status)) {
      return Fw.Log("RegisterProtocolNotify", Protocol, Args, Status);
    }
    auto Found = Fw.mEvents.find(Event);
    if (Protocol == nullptr || Registration == nullptr || Found == Fw.mEvents.end()) {
      return Fw.Log("RegisterProtocolNotify", Protocol, Args, EFI_INVALID_PARAMETER);
    }
    Found->second.Watched.push_back(*Protocol);
    *Registration = Event;  // any unique key will do
    return Fw.Log("RegisterProtocolNotify", Protocol, Args, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
    SimFirmware &Fw = F();
    Fw.AddConfigurationTable(Guid, Table);
    return Fw.Log("InstallConfigurationTable", Guid, {U(Table)}, EFI_SUCCESS);
  }

  // No time passes on the host: the microseconds asked for are added up,
  // so a test sees how long a bounded wait would have taken.
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    SimFirmware &Fw = F();
    Fw.mStalledMicroseconds += Microseconds;
    return Fw.Log("Stall", nullptr, {Microseconds}, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {U(Registration), U(Interface)};
    EFI_STATUS Status;
    if (Fw.TakeInjectedFailure(SimService::LocateProtocol, &Status)) {
      return Fw.Log("LocateProtocol", Protocol, Args, Status);
    }
    if (Protocol == nullptr || Interface == nullptr) {
      return Fw.Log("LocateProtocol", Protocol, Args, EFI_INVALID_PARAMETER);
    }
    for (const auto &Entry : Fw.mProtocols) {
      if (Entry.Guid == *Protocol) {
        *Interface = Entry.Interface;
        return Fw.Log("LocateProtocol", Protocol, Args, EFI_SUCCESS);
      }
    }
    *Interface = nullptr;
    return Fw.Log("LocateProtocol", Protocol, Args, EFI_NOT_FOUND);
  }

  static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
    std::memmove(Destination, Source, Length);
    F().Log("CopyMem", nullptr, {U(Destination), U(Source), Length}, EFI_SUCCESS);
  }

  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
    std::memset(Buffer, Value, Size);
    F().Log("SetMem", nullptr, {U(Buffer), Size, Value}, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {U(Name), U(Attributes), U(DataSize),
                                DataSize != nullptr ? *DataSize : 0, U(Data)};
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (Fw.TakeInjectedFailure(SimService::GetVariable, &Status)) {
      return Fw.Log("GetVariable", Guid, Args, Status);
    }
    if (Fw.mGetVariable != nullptr) {
      Status = Fw.mGetVariable(Fw.mGetVariableOwner, Name, Guid, Attributes, DataSize, Data);
    }
    return Fw.Log("GetVariable", Guid, Args, Status);
  }

  // Logged with or without a handler, so a test sees any attempt to write.
  static EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                                       UINTN DataSize, VOID *Data) {
    SimFirmware &Fw = F();
    std::vector<UINT64> Args = {U(Name), Attributes, DataSize, U(Data)};
    EFI_STATUS Status = EFI_UNSUPPORTED;
    if (Fw.TakeInjectedFailure(SimService::SetVariable, &Status)) {
      return Fw.Log("SetVariable", Guid, Args, Status);
    }
    if (Fw.mSetVariable != nullptr) {
      Status = Fw.mSetVariable(Fw.mSetVariableOwner, Name, Guid, Attributes, DataSize, Data);
    }
    return Fw.Log("SetVariable", Guid, Args, Status);
  }

  // Every service a test does not model: logged under its own name, and
  // EFI_UNSUPPORTED.
#define SIM_UNMODELLED_TRAMPOLINE(Table, Name) \
  static EFI_STATUS EFIAPI Unmodelled##Name() { return F().Log(#Name, nullptr, {}, EFI_UNSUPPORTED); }
  SIM_UNMODELLED_SERVICES(SIM_UNMODELLED_TRAMPOLINE)
#undef SIM_UNMODELLED_TRAMPOLINE
};

SimFirmware::SimFirmware() {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "SimFirmware: a second instance while one is live\n");
    std::abort();
  }
  gCurrent = this;

  // Unmodelled slots get a trampoline that logs their own name.
#define SIM_FILL_UNMODELLED(Table, Name) \
  Table.Name = reinterpret_cast<UEFI_UNUSED_SERVICE>(&SimTrampolines::Unmodelled##Name);
  SIM_UNMODELLED_SERVICES(SIM_FILL_UNMODELLED)
#undef SIM_FILL_UNMODELLED

  mBootServices.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2 << 16) | 70, sizeof(EFI_BOOT_SERVICES), 0, 0};
  mBootServices.Reserved = nullptr;
  mBootServices.RaiseTPL = SimTrampolines::RaiseTPL;
  mBootServices.RestoreTPL = SimTrampolines::RestoreTPL;
  mBootServices.AllocatePool = SimTrampolines::AllocatePool;
  mBootServices.FreePool = SimTrampolines::FreePool;
  mBootServices.CreateEvent = SimTrampolines::CreateEvent;
  mBootServices.SignalEvent = SimTrampolines::SignalEvent;
  mBootServices.CloseEvent = SimTrampolines::CloseEvent;
  mBootServices.InstallProtocolInterface = SimTrampolines::InstallProtocolInterface;
  mBootServices.ReinstallProtocolInterface = SimTrampolines::ReinstallProtocolInterface;
  mBootServices.UninstallProtocolInterface = SimTrampolines::UninstallProtocolInterface;
  mBootServices.HandleProtocol = SimTrampolines::HandleProtocol;
  mBootServices.RegisterProtocolNotify = SimTrampolines::RegisterProtocolNotify;
  mBootServices.InstallConfigurationTable = SimTrampolines::InstallConfigurationTable;
  mBootServices.Stall = SimTrampolines::Stall;
  mBootServices.LocateProtocol = SimTrampolines::LocateProtocol;
  mBootServices.CopyMem = SimTrampolines::CopyMem;
  mBootServices.SetMem = SimTrampolines::SetMem;

  mRuntimeServices.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2 << 16) | 70,
                          sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  mRuntimeServices.GetVariable = SimTrampolines::GetVariable;
  mRuntimeServices.SetVariable = SimTrampolines::SetVariable;

  // A slot left empty is a table entry added to the kit without a
  // trampoline here: say so now, not as a crash inside some driver call.
  auto CheckFilled = [](const char *Table, const void *Start, size_t Size, size_t Reserved) {
    const auto *Slots = reinterpret_cast<void *const *>(Start);
    for (size_t Offset = sizeof(EFI_TABLE_HEADER); Offset < Size; Offset += sizeof(void *)) {
      if (Slots[Offset / sizeof(void *)] == nullptr && Offset != Reserved) {
        std::fprintf(stderr, "SimFirmware: %s offset %#zx has no trampoline\n", Table, Offset);
        std::abort();
      }
    }
  };
  CheckFilled("boot services", &mBootServices, sizeof(mBootServices),
              OFFSET_OF(EFI_BOOT_SERVICES, Reserved));
  CheckFilled("runtime services", &mRuntimeServices, sizeof(mRuntimeServices), 0);

  mSystemTable.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2 << 16) | 70, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  mSystemTable.BootServices = &mBootServices;
  mSystemTable.RuntimeServices = &mRuntimeServices;
  mSystemTable.NumberOfTableEntries = 0;
  mSystemTable.ConfigurationTable = nullptr;

  mImageHandle = NewHandle();
  mLoadedImage.Revision = 0x1000;
  mLoadedImage.SystemTable = &mSystemTable;
  mLoadedImage.Unload = FirmwareUnload;
  mProtocols.push_back({mImageHandle, gEfiLoadedImageProtocolGuid, &mLoadedImage});
}

SimFirmware::~SimFirmware() {
  for (auto &Entry : mPool) {
    std::free(Entry.first);
  }
  gCurrent = nullptr;
}

SimFirmware &SimFirmware::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "SimFirmware: driver code reached the firmware with no instance live\n");
    std::abort();
  }
  return *gCurrent;
}

EFI_STATUS EFIAPI SimFirmware::FirmwareUnload(EFI_HANDLE) { return EFI_SUCCESS; }

std::vector<std::string> SimFirmware::CallNames() const {
  std::vector<std::string> Names;
  for (const auto &Call : mCalls) {
    Names.push_back(Call.Service);
  }
  return Names;
}

std::vector<SimCall> SimFirmware::CallsTo(const std::string &Service) const {
  std::vector<SimCall> Matching;
  for (const auto &Call : mCalls) {
    if (Call.Service == Service) {
      Matching.push_back(Call);
    }
  }
  return Matching;
}

void SimFirmware::FailService(SimService Service, EFI_STATUS Status, unsigned Count) {
  mInjections[Service] = {Status, Count};
}

void SimFirmware::FailAllocation(unsigned Ordinal, bool Persist) {
  mFailAllocation = Ordinal;
  mFailAllocationPersist = Persist;
}

bool SimFirmware::TakeInjectedFailure(SimService Service, EFI_STATUS *Status) {
  auto Found = mInjections.find(Service);
  if (Found == mInjections.end()) {
    return false;
  }
  *Status = Found->second.Status;
  if (Found->second.Remaining != 0 && --Found->second.Remaining == 0) {
    mInjections.erase(Found);
  }
  return true;
}

EFI_STATUS SimFirmware::Log(const char *Service, const EFI_GUID *Guid, std::vector<UINT64> Args,
                            EFI_STATUS Result) {
  mCalls.push_back({Service, Guid != nullptr ? *Guid : kNoGuid, std::move(Args), mTpl, Result});
  return Result;
}

EFI_HANDLE SimFirmware::NewHandle() {
  mHandles.push_back(std::make_unique<UINT8>(0));
  return mHandles.back().get();
}

EFI_HANDLE SimFirmware::InstallProtocol(const EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle) {
  EFI_STATUS Status = mBootServices.InstallProtocolInterface(
      &Handle, const_cast<EFI_GUID *>(Guid), EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "SimFirmware: InstallProtocol failed\n");
    std::abort();
  }
  return Handle;
}

EFI_STATUS SimFirmware::ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                          VOID *Interface) {
  VOID *Old = FindProtocol(Handle, Guid);
  return mBootServices.ReinstallProtocolInterface(Handle, const_cast<EFI_GUID *>(Guid), Old,
                                                  Interface);
}

VOID *SimFirmware::FindProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid) const {
  for (const auto &Entry : mProtocols) {
    if (Entry.Handle == Handle && Entry.Guid == *Guid) {
      return Entry.Interface;
    }
  }
  return nullptr;
}

std::vector<EFI_HANDLE> SimFirmware::HandlesWith(const EFI_GUID *Guid) const {
  std::vector<EFI_HANDLE> Handles;
  for (const auto &Entry : mProtocols) {
    if (Entry.Guid == *Guid) {
      Handles.push_back(Entry.Handle);
    }
  }
  return Handles;
}

void SimFirmware::NotifyInstall(const EFI_GUID &Guid) {
  for (auto &Entry : mEvents) {
    for (const auto &Watched : Entry.second.Watched) {
      if (Watched == Guid) {
        MarkPending(&Entry.second);
      }
    }
  }
  DispatchEvents();
}

// A signal of an event already pending changes nothing: it runs once.
void SimFirmware::MarkPending(SimEvent *Event) {
  if (!Event->Pending) {
    Event->Pending = true;
    Event->SignalledAt = ++mSignals;
  }
}

// Runs pending notification functions whose TPL is above the current one:
// the highest TPL first, in signal order within a TPL, each at its own TPL,
// as the DXE core does. A function that signals an event of a higher TPL
// sees it run at once, nested; one of its own TPL or lower waits.
void SimFirmware::DispatchEvents() {
  for (;;) {
    SimEvent *Next = nullptr;
    EFI_EVENT NextEvent = nullptr;
    for (auto &Entry : mEvents) {
      SimEvent &Candidate = Entry.second;
      if (!Candidate.Pending || (Candidate.Type & EVT_NOTIFY_SIGNAL) == 0 ||
          Candidate.NotifyTpl <= mTpl) {
        continue;
      }
      if (Next == nullptr || Candidate.NotifyTpl > Next->NotifyTpl ||
          (Candidate.NotifyTpl == Next->NotifyTpl && Candidate.SignalledAt < Next->SignalledAt)) {
        Next = &Candidate;
        NextEvent = Entry.first;
      }
    }
    if (Next == nullptr) {
      break;
    }
    Next->Pending = false;
    EFI_TPL Saved = mTpl;
    mTpl = Next->NotifyTpl;
    mNotifications.push_back({NextEvent, mTpl, Next->NotifyContext});
    Next->NotifyFunction(NextEvent, Next->NotifyContext);
    mTpl = Saved;
  }
}

size_t SimFirmware::PoolBytesFrom(const VOID *Pointer) const {
  auto Address = (uintptr_t)Pointer;
  for (const auto &Entry : mPool) {
    auto Start = (uintptr_t)Entry.first;
    if (Address >= Start && Address < Start + Entry.second) {
      return Start + Entry.second - Address;
    }
  }
  return 0;
}

void SimFirmware::AddConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  for (auto &Entry : mConfigurationTable) {
    if (Entry.VendorGuid == *Guid) {
      Entry.VendorTable = Table;
      return;
    }
  }
  mConfigurationTable.push_back({*Guid, Table});
  mSystemTable.NumberOfTableEntries = mConfigurationTable.size();
  mSystemTable.ConfigurationTable = mConfigurationTable.data();
}

void SimFirmware::SetGetVariableHandler(GetVariableHandler Handler, VOID *Owner) {
  mGetVariable = Handler;
  mGetVariableOwner = Owner;
}

void SimFirmware::SetSetVariableHandler(SetVariableHandler Handler, VOID *Owner) {
  mSetVariable = Handler;
  mSetVariableOwner = Owner;
}

void ResetModuleState() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  mCachedSystemTable = nullptr;
  mCachedBootServices = nullptr;
  mCachedRuntimeServices = nullptr;
  mCachedImageHandle = nullptr;
  mDebugService = nullptr;
}
