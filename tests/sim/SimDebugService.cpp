#include "SimDebugService.h"

#include <Library/StatusText.h>

#include <cstdio>
#include <cstdlib>

#include "SimFirmware.h"

namespace {
SimDebugService *gCurrent = nullptr;

SimDebugService &Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "SimDebugService: called with no instance live\n");
    std::abort();
  }
  return *gCurrent;
}
}  // namespace

std::ostream &operator<<(std::ostream &Out, const SimDebugArg &Arg) {
  if (Arg.IsText) {
    return Out << '"' << Arg.Text << '"';
  }
  return Out << "0x" << std::hex << Arg.Value << std::dec;
}

SimDebugService::SimDebugService() {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "SimDebugService: a second instance while one is live\n");
    std::abort();
  }
  gCurrent = this;
  Protocol.Print = Print;
  Protocol.Assert = Assert;
}

SimDebugService::~SimDebugService() { gCurrent = nullptr; }

EFI_HANDLE SimDebugService::Install() {
  return SimFirmware::Current().InstallProtocol(&gDebugServiceProtocolGuid, &Protocol);
}

SimDebugArgs SimDebugService::DecodeArgs(const CHAR8 *Format, VA_LIST Marker,
                                         std::vector<UINT64> *Slots) {
  SimDebugArgs Args;
  auto TakeSlot = [&]() {
    UINT64 Slot = VA_ARG(Marker, UINT64);
    if (Slots != nullptr) {
      Slots->push_back(Slot);
    }
    return Slot;
  };
  for (const CHAR8 *At = Format; *At != '\0'; At++) {
    if (*At != '%') {
      continue;
    }
    At++;
    bool Long = false;
    // Flags and width as the print library accepts them.
    while (*At == '-' || *At == '+' || *At == ' ' || *At == ',' || *At == 'l' || *At == 'L' ||
           (*At >= '0' && *At <= '9')) {
      Long = Long || *At == 'l' || *At == 'L';
      At++;
    }
    switch (*At) {
      case '\0':
        return Args;
      case 'a': {
        const CHAR8 *Text = (const CHAR8 *)(uintptr_t)TakeSlot();
        Args.push_back(std::string(Text != nullptr ? Text : "<null string>"));
        break;
      }
      case 'r':
      case 'p':
        Args.push_back(TakeSlot());
        break;
      case 'c':
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        UINT64 Slot = TakeSlot();
        Args.push_back(Long ? Slot : (UINT64)(UINT32)Slot);
        break;
      }
      default:  // "%%" and unknown conversions take no argument
        break;
    }
  }
  return Args;
}

VOID EFIAPI SimDebugService::Print(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker) {
  SimDebugService &Service = Current();
  SimDebugMessage Message;
  Message.Level = ErrorLevel;
  Message.Format = Format;
  Message.Tpl = SimFirmware::Current().CurrentTpl();
  VA_LIST Copy;
  __builtin_ms_va_copy(Copy, Marker);
  Message.Args = DecodeArgs(Format, Copy, &Message.Slots);
  VA_END(Copy);
  CHAR8 Text[1024];
  AsciiVSPrintWithStatusNames(Text, sizeof(Text), Format, Marker);
  Message.Text = Text;
  Service.mMessages.push_back(std::move(Message));
  SimFirmware::Current().Log("DebugService.Print", nullptr, {ErrorLevel}, EFI_SUCCESS);
}

VOID EFIAPI SimDebugService::Assert(const CHAR8 *FileName, UINTN LineNumber,
                                    const CHAR8 *Description) {
  Current().mAsserts.push_back({FileName, LineNumber, Description});
  SimFirmware::Current().Log("DebugService.Assert", nullptr, {LineNumber}, EFI_SUCCESS);
}

std::vector<std::string> SimDebugService::Texts() const {
  std::vector<std::string> Texts;
  for (const auto &Message : mMessages) {
    Texts.push_back(Message.Text);
  }
  return Texts;
}

std::string SimDebugService::Output() const {
  std::string Output;
  for (const auto &Message : mMessages) {
    Output += Message.Text;
  }
  return Output;
}

std::vector<std::string> SimDebugService::Formats() const {
  std::vector<std::string> Formats;
  for (const auto &Message : mMessages) {
    Formats.push_back(Message.Format);
  }
  return Formats;
}

void SimDebugService::Clear() {
  mMessages.clear();
  mAsserts.clear();
}
