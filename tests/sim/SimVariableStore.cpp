/*
 * Keeps UEFI variables in memory and answers the firmware's GetVariable and SetVariable calls from
 * them. The constructor registers two free functions with this object as owner, and they forward
 * each call to the matching method. SetVariable also logs its calls with their results, while Add
 * changes the store directly and logs nothing.
 */
#include "SimVariableStore.h"

#include <cstring>

namespace {

EFI_STATUS GetTrampoline(VOID *Owner, CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data) {
  return static_cast<SimVariableStore *>(Owner)->GetVariable(Name, Guid, Attributes, DataSize,
                                                             Data);
}

EFI_STATUS SetTrampoline(VOID *Owner, CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, VOID *Data) {
  return static_cast<SimVariableStore *>(Owner)->SetVariable(Name, Guid, Attributes, DataSize,
                                                             Data);
}

constexpr UINT32 kAccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

SimVariableStore::SimVariableStore(SimFirmware &Firmware) : mFirmware(Firmware) {
  mFirmware.SetGetVariableHandler(GetTrampoline, this);
  mFirmware.SetSetVariableHandler(SetTrampoline, this);
}

// Withdraws both handlers, since the owner pointer registered with them is about to dangle.
SimVariableStore::~SimVariableStore() {
  mFirmware.SetGetVariableHandler(nullptr, nullptr);
  mFirmware.SetSetVariableHandler(nullptr, nullptr);
}

std::vector<SimVariable>::iterator SimVariableStore::Lookup(const std::u16string &Name,
                                                            const EFI_GUID &Guid) {
  for (auto It = mVariables.begin(); It != mVariables.end(); ++It) {
    if (It->Name == Name && It->Guid == Guid) {
      return It;
    }
  }
  return mVariables.end();
}

void SimVariableStore::Add(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                           const std::vector<UINT8> &Data) {
  auto Found = Lookup(Name, Guid);
  // An existing variable is replaced whole, attributes included, and keeps its place in the list.
  if (Found != mVariables.end()) {
    *Found = {Name, Guid, Attributes, Data};
    return;
  }
  mVariables.push_back({Name, Guid, Attributes, Data});
}

void SimVariableStore::Clear() {
  mVariables.clear();
  mWrites.clear();
}

// The pointer leads into the store's own vector, so a later Add, deletion or Clear can invalidate
// it.
const SimVariable *SimVariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  for (const auto &Variable : mVariables) {
    if (Variable.Name == Name && Variable.Guid == Guid) {
      return &Variable;
    }
  }
  return nullptr;
}

EFI_STATUS SimVariableStore::GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                         UINTN *DataSize, VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Found = Lookup(Name, *Guid);
  if (Found == mVariables.end()) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = Found->Data.size();
  // The size is checked before Data, so a null Data with *DataSize 0 works as a size query: for a
  // 5-byte variable it sets *DataSize to 5 and returns EFI_BUFFER_TOO_SMALL. Attributes are filled
  // in then too.
  if (*DataSize < Size) {
    *DataSize = Size;
    if (Attributes != nullptr) {
      *Attributes = Found->Attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Data, Found->Data.data(), Size);
  *DataSize = Size;
  if (Attributes != nullptr) {
    *Attributes = Found->Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimVariableStore::SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                                         UINTN DataSize, VOID *Data) {
  // The log entry is built before the arguments are checked, so rejected calls are recorded as
  // well; a null name or GUID is logged as an empty one.
  SimVariableWrite Write = {{Name != nullptr ? Name : u"", Guid != nullptr ? *Guid : EFI_GUID{},
                             Attributes, {}},
                            EFI_SUCCESS};
  if (Data != nullptr) {
    Write.Variable.Data.assign(static_cast<UINT8 *>(Data), static_cast<UINT8 *>(Data) + DataSize);
  }
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
    Write.Result = EFI_INVALID_PARAMETER;
  } else if (DataSize == 0 || (Attributes & kAccessAttributes) == 0) {
    // Reached for a deletion: no data, or neither access attribute set. EFI_VARIABLE_NON_VOLATILE
    // alone (1 & 6 = 0) therefore deletes, even when data is given.
    auto Found = Lookup(Write.Variable.Name, *Guid);
    if (Found == mVariables.end()) {
      Write.Result = EFI_NOT_FOUND;
    } else {
      mVariables.erase(Found);
    }
  } else {
    Add(Write.Variable.Name, *Guid, Attributes, Write.Variable.Data);
  }
  // Logged last, once Result is final.
  mWrites.push_back(Write);
  return Write.Result;
}
