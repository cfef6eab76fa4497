// A UEFI variable store behind the simulated firmware's GetVariable and
// SetVariable, with the size rules of the UEFI specification (section 8.2,
// "Variable Services").
//
//   SimFirmware Firmware;
//   SimVariableStore Variables(Firmware);      // answers both services from now on
//   Variables.Add(u"IpmiCmosClear", gIpmiCmosClearVariableGuid,
//                 EFI_VARIABLE_BOOTSERVICE_ACCESS, {0x01});
//   ... run driver code ...
//   EXPECT_TRUE(Variables.Writes().empty());   // nobody called SetVariable
//   EXPECT_EQ(Variables.Find(u"IpmiCmosClear", gIpmiCmosClearVariableGuid)->Data,
//             std::vector<UINT8>{0x01});
//
// GetVariable: EFI_INVALID_PARAMETER when VariableName, VendorGuid or
// DataSize is NULL, or when *DataSize is large enough and Data is NULL;
// EFI_NOT_FOUND for an unknown name and GUID pair (names compare exactly);
// EFI_BUFFER_TOO_SMALL with the needed size in *DataSize when the variable is
// longer than *DataSize, Data untouched; otherwise EFI_SUCCESS with the
// bytes and their count. Attributes, when not NULL, is set on EFI_SUCCESS
// and on EFI_BUFFER_TOO_SMALL.
// SetVariable: every attempt is recorded. A size of zero or no access
// attributes deletes the variable (EFI_NOT_FOUND when there is none);
// otherwise the variable is created or replaced.
#pragma once

#include <Uefi.h>

#include <string>
#include <vector>

#include "SimFirmware.h"

struct SimVariable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

// One SetVariable call as the store received it, with the status returned.
struct SimVariableWrite {
  SimVariable Variable;
  EFI_STATUS Result;
};

class SimVariableStore {
 public:
  explicit SimVariableStore(SimFirmware &Firmware);
  ~SimVariableStore();
  SimVariableStore(const SimVariableStore &) = delete;
  SimVariableStore &operator=(const SimVariableStore &) = delete;

  // Creates or replaces a variable, as the component that owns it would.
  void Add(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
           const std::vector<UINT8> &Data);
  // Removes every variable and forgets the recorded writes.
  void Clear();
  const SimVariable *Find(const std::u16string &Name, const EFI_GUID &Guid) const;
  const std::vector<SimVariable> &Variables() const { return mVariables; }
  const std::vector<SimVariableWrite> &Writes() const { return mWrites; }

  EFI_STATUS GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                         VOID *Data);
  EFI_STATUS SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                         VOID *Data);

 private:
  std::vector<SimVariable>::iterator Lookup(const std::u16string &Name, const EFI_GUID &Guid);

  SimFirmware &mFirmware;
  std::vector<SimVariable> mVariables;
  std::vector<SimVariableWrite> mWrites;
};
