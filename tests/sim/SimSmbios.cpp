#include "SimSmbios.h"

#include <cstdio>
#include <cstdlib>

#include "SimFirmware.h"

namespace {
SimSmbios *gCurrent = nullptr;
}

SimSmbios::SimSmbios(UINT8 MajorVersion, UINT8 MinorVersion) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "SimSmbios: a second instance while one is live\n");
    std::abort();
  }
  gCurrent = this;
  Protocol = {};
  Protocol.Add = Add;
  Protocol.MajorVersion = MajorVersion;
  Protocol.MinorVersion = MinorVersion;
}

SimSmbios::~SimSmbios() { gCurrent = nullptr; }

EFI_HANDLE SimSmbios::Install() {
  return SimFirmware::Current().InstallProtocol(&gEfiSmbiosProtocolGuid, &Protocol);
}

void SimSmbios::FailAdd(unsigned Ordinal, EFI_STATUS Status) { mFailures[Ordinal] = Status; }

EFI_STATUS EFIAPI SimSmbios::Add(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                                 EFI_SMBIOS_HANDLE *SmbiosHandle,
                                 EFI_SMBIOS_TABLE_HEADER *Record) {
  if (gCurrent == nullptr || This != &gCurrent->Protocol) {
    std::fprintf(stderr, "SimSmbios: Add called with another This\n");
    std::abort();
  }
  EFI_STATUS Status = gCurrent->DoAdd(ProducerHandle, SmbiosHandle, Record);
  SimFirmware::Current().Log("Smbios.Add", nullptr,
                             {(UINT64)(uintptr_t)ProducerHandle,
                              SmbiosHandle != nullptr ? *SmbiosHandle : 0u},
                             Status);
  return Status;
}

EFI_STATUS SimSmbios::DoAdd(EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE *SmbiosHandle,
                            EFI_SMBIOS_TABLE_HEADER *Record) {
  mAdds.push_back({ProducerHandle, SmbiosHandle != nullptr ? *SmbiosHandle : (UINT16)0, 0, {}, ""});
  SimSmbiosAdd &Call = mAdds.back();
  auto Refuse = [&](const char *Fault) {
    Call.Fault = Fault;
    return Call.Status = EFI_INVALID_PARAMETER;
  };
  if (SmbiosHandle == nullptr || Record == nullptr) {
    return Refuse("null handle or record");
  }

  // The record may not reach past the buffer it lives in.
  size_t Bound = SimFirmware::Current().PoolBytesFrom(Record);
  if (Bound == 0) {
    Bound = MaxRecordSize;
  }
  const UINT8 *Bytes = (const UINT8 *)Record;
  if (Bound < sizeof(EFI_SMBIOS_TABLE_HEADER) || Record->Length < sizeof(EFI_SMBIOS_TABLE_HEADER) ||
      Record->Length > Bound) {
    return Refuse("formatted area does not fit");
  }
  // Strings are never empty, so the first double NUL at or after the
  // formatted area closes the string set.
  size_t End = 0;
  for (size_t At = Record->Length; At + 1 < Bound; At++) {
    if (Bytes[At] == 0 && Bytes[At + 1] == 0) {
      End = At + 2;
      break;
    }
  }
  if (End == 0) {
    return Refuse("string set not closed within the buffer");
  }
  Call.Bytes.assign(Bytes, Bytes + End);

  auto Failure = mFailures.find((unsigned)mAdds.size());
  if (Failure != mFailures.end()) {
    return Call.Status = Failure->second;
  }
  EFI_SMBIOS_HANDLE Handle = *SmbiosHandle;
  if (Handle == SMBIOS_HANDLE_PI_RESERVED) {
    Handle = mNextHandle++;
  } else {
    for (const auto &Existing : mRecords) {
      if (Existing.Handle == Handle) {
        return Call.Status = EFI_ALREADY_STARTED;
      }
    }
  }
  *SmbiosHandle = Handle;
  SimSmbiosRecord Stored{Handle, Call.Bytes};
  Stored.Bytes[2] = (UINT8)Handle;
  Stored.Bytes[3] = (UINT8)(Handle >> 8);
  mRecords.push_back(std::move(Stored));
  return Call.Status = EFI_SUCCESS;
}
