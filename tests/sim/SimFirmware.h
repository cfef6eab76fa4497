// A simulated UEFI firmware for host tests: a real EFI_SYSTEM_TABLE whose
// boot and runtime services are EFIAPI trampolines into this object. It is
// stateful, not a mock: tests set up a machine, run driver code, then check
// what the firmware saw (the ordered call log, events, pool, protocols).
//
//   SimFirmware Firmware;                       // one live instance at a time
//   Firmware.InstallProtocol(&gSomeGuid, &Iface); // as another driver would
//   Firmware.FailService(SimService::LocateProtocol, EFI_NOT_FOUND);  // the next one
//   EFI_STATUS Status = _ModuleEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable());
//   EXPECT_EQ(Firmware.CallNames(), (std::vector<std::string>{"LocateProtocol"}));
//   EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
//
// Services a test does not model return EFI_UNSUPPORTED and are logged under
// their own names ("SetTimer", "OpenProtocol", ...), so a test sees which one
// a driver reached for.
#pragma once

#include <Uefi.h>
#include <Protocol/LoadedImage.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One boot- or runtime-service call as the firmware received it.
struct SimCall {
  std::string Service;
  EFI_GUID Guid;               // protocol or table GUID where the service takes one, else zero
  std::vector<UINT64> Args;    // the other arguments, as passed, in order
  EFI_TPL Tpl;                 // the TPL at the time of the call
  EFI_STATUS Result;
};

struct SimEvent {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  bool Pending = false;
  UINT64 SignalledAt = 0;         // order of signals, for equal TPLs
  std::vector<EFI_GUID> Watched;  // protocols registered for notification
};

// One run of an event's notification function.
struct SimNotification {
  EFI_EVENT Event;
  EFI_TPL Tpl;       // the TPL it ran at
  VOID *Context;
};

// The services a test can make fail, by name in the code so that a typo
// does not compile.
enum class SimService {
  AllocatePool,
  CreateEvent,
  InstallProtocolInterface,
  RegisterProtocolNotify,
  LocateProtocol,
  GetVariable,
  SetVariable,
  I2cStartRequest,  // EFI_I2C_MASTER_PROTOCOL.StartRequest of SimI2cMaster
};

bool operator==(const EFI_GUID &Left, const EFI_GUID &Right);
std::string GuidToString(const EFI_GUID &Guid);

class SimFirmware {
 public:
  SimFirmware();
  ~SimFirmware();
  SimFirmware(const SimFirmware &) = delete;
  SimFirmware &operator=(const SimFirmware &) = delete;

  static SimFirmware &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &mSystemTable; }
  EFI_BOOT_SERVICES *BootServices() { return &mBootServices; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &mRuntimeServices; }
  // The handle the driver under test is loaded on; it carries a loaded-image
  // protocol whose Unload the firmware set to FirmwareUnload.
  EFI_HANDLE ImageHandle() const { return mImageHandle; }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() { return &mLoadedImage; }
  static EFI_STATUS EFIAPI FirmwareUnload(EFI_HANDLE ImageHandle);

  // --- Call log ---
  const std::vector<SimCall> &Calls() const { return mCalls; }
  std::vector<std::string> CallNames() const;
  std::vector<SimCall> CallsTo(const std::string &Service) const;
  void ClearCalls() { mCalls.clear(); }

  // --- Failure injection: the next Count calls of Service return Status
  // without doing anything (Count 0 means every later call). Arming a
  // service again replaces what was left of the earlier arming. ---
  void FailService(SimService Service, EFI_STATUS Status, unsigned Count = 1);
  // Allocation number Ordinal (counting from 1, over the instance's life)
  // and, when Persist, every one after it return EFI_OUT_OF_RESOURCES.
  void FailAllocation(unsigned Ordinal, bool Persist = false);

  // --- Protocol database ---
  // Installs Interface on a new handle (or Handle) as another driver would;
  // notifications run as the DXE core runs them.
  EFI_HANDLE InstallProtocol(const EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle = nullptr);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface);
  VOID *FindProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID *Guid) const;

  // --- Events ---
  const std::map<EFI_EVENT, SimEvent> &Events() const { return mEvents; }
  const std::vector<SimNotification> &Notifications() const { return mNotifications; }

  // --- TPL ---
  EFI_TPL CurrentTpl() const { return mTpl; }
  void SetTpl(EFI_TPL Tpl) { mTpl = Tpl; }
  bool TplRuleBroken() const { return mTplRuleBroken; }

  // --- Pool ---
  size_t OutstandingAllocations() const { return mPool.size(); }
  size_t PeakAllocations() const { return mPeakPool; }
  size_t TotalAllocations() const { return mAllocationCount; }
  bool BadFreeSeen() const { return mBadFree; }
  // Bytes from Pointer to the end of the live pool buffer holding it; 0 when
  // no live buffer holds it. Lets fakes bound what they read of a caller's
  // pool memory.
  size_t PoolBytesFrom(const VOID *Pointer) const;

  // --- Stall: returns at once; the time asked for is summed ---
  UINT64 StalledMicroseconds() const { return mStalledMicroseconds; }

  // --- Configuration table ---
  void AddConfigurationTable(const EFI_GUID *Guid, VOID *Table);

  // Runtime-service hooks for fakes that model a service (the variable store).
  using GetVariableHandler = EFI_STATUS (*)(VOID *Owner, CHAR16 *Name, EFI_GUID *Guid,
                                            UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  void SetGetVariableHandler(GetVariableHandler Handler, VOID *Owner);
  using SetVariableHandler = EFI_STATUS (*)(VOID *Owner, CHAR16 *Name, EFI_GUID *Guid,
                                            UINT32 Attributes, UINTN DataSize, VOID *Data);
  void SetSetVariableHandler(SetVariableHandler Handler, VOID *Owner);

  // Records one call; used by the trampolines and by fakes of other protocols.
  EFI_STATUS Log(const char *Service, const EFI_GUID *Guid, std::vector<UINT64> Args,
                 EFI_STATUS Result);
  // Consumes an injected failure for Service, if one is armed.
  bool TakeInjectedFailure(SimService Service, EFI_STATUS *Status);

 private:
  friend struct SimTrampolines;

  struct ProtocolEntry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Interface;
  };
  struct Injection {
    EFI_STATUS Status;
    unsigned Remaining;  // 0: for ever
  };

  EFI_HANDLE NewHandle();
  void NotifyInstall(const EFI_GUID &Guid);
  void MarkPending(SimEvent *Event);
  void DispatchEvents();

  EFI_SYSTEM_TABLE mSystemTable{};
  EFI_BOOT_SERVICES mBootServices{};
  EFI_RUNTIME_SERVICES mRuntimeServices{};
  std::vector<EFI_CONFIGURATION_TABLE> mConfigurationTable;
  EFI_LOADED_IMAGE_PROTOCOL mLoadedImage{};
  EFI_HANDLE mImageHandle = nullptr;

  std::vector<SimCall> mCalls;
  std::map<SimService, Injection> mInjections;
  unsigned mFailAllocation = 0;
  bool mFailAllocationPersist = false;

  std::vector<std::unique_ptr<UINT8>> mHandles;
  std::vector<ProtocolEntry> mProtocols;
  std::map<EFI_EVENT, SimEvent> mEvents;
  std::vector<std::unique_ptr<UINT8>> mEventStorage;
  std::vector<SimNotification> mNotifications;

  EFI_TPL mTpl = TPL_APPLICATION;
  bool mTplRuleBroken = false;
  UINT64 mSignals = 0;

  std::map<VOID *, UINTN> mPool;
  size_t mPeakPool = 0;
  size_t mAllocationCount = 0;
  bool mBadFree = false;

  GetVariableHandler mGetVariable = nullptr;
  VOID *mGetVariableOwner = nullptr;
  SetVariableHandler mSetVariable = nullptr;
  VOID *mSetVariableOwner = nullptr;

  UINT64 mStalledMicroseconds = 0;
};

// Clears the module-level state of the kit and driver-support code (table
// pointers, the service-table cache, the debug-service pointer) so each test
// starts as from a fresh image load.
void ResetModuleState();
