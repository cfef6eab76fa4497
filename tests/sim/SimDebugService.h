// The platform's debug service for host tests: installs
// DEBUG_SERVICE_PROTOCOL and records what reaches it. Each Print is kept with
// its level, its format, the arguments decoded from the VA_LIST by the
// format's conversions (as the firmware print conventions read them: "%a",
// "%r" and "%p" take a whole 8-byte slot, "%d" "%X" "%02X" and the like the
// low 32 bits unless 'l'/'L' is given), the raw slots, and the rendered text
// ("%r" by name). Each Assert is kept with its file, line and description.
//
//   SimFirmware Firmware;
//   SimHardware Hw;
//   UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
//   SimDebugService Debug;            // one live instance at a time
//   Debug.Install();                  // into the live SimFirmware
//   Hw.Cmos[0x55] = 0x3D;             // open the CMOS gate
//   DEBUG((DEBUG_INFO, "%a %d\n", "Fn", (UINTN)5));
//   ASSERT_EQ(Debug.Messages().size(), 1u);
//   EXPECT_EQ(Debug.Messages()[0].Level, DEBUG_INFO);
//   EXPECT_EQ(Debug.Messages()[0].Args, (SimDebugArgs{"Fn", 5}));
//   EXPECT_EQ(Debug.Output(), "Fn 5\n");
//
// Calls are also entered in the firmware's call log as "DebugService.Print"
// and "DebugService.Assert", so tests see them in order with boot services.
#pragma once

#include <Base.h>

#include <DebugServiceProtocol.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

// One decoded argument: text for "%a", otherwise the value as the
// conversion reads it.
struct SimDebugArg {
  bool IsText = false;
  UINT64 Value = 0;
  std::string Text;

  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  SimDebugArg(T Integer) : Value((UINT64)Integer) {}
  SimDebugArg(const char *String) : IsText(true), Text(String) {}
  SimDebugArg(std::string String) : IsText(true), Text(std::move(String)) {}

  bool operator==(const SimDebugArg &Other) const {
    return IsText == Other.IsText && (IsText ? Text == Other.Text : Value == Other.Value);
  }
};
using SimDebugArgs = std::vector<SimDebugArg>;
std::ostream &operator<<(std::ostream &Out, const SimDebugArg &Arg);

struct SimDebugMessage {
  UINTN Level;
  std::string Format;
  SimDebugArgs Args;
  std::vector<UINT64> Slots;  // each slot a conversion took, all 64 bits
  std::string Text;
  EFI_TPL Tpl;                // the TPL the service was called at
};

struct SimDebugAssert {
  std::string FileName;
  UINTN LineNumber;
  std::string Description;
};

class SimDebugService {
 public:
  DEBUG_SERVICE_PROTOCOL Protocol;  // what the driver locates

  SimDebugService();
  ~SimDebugService();
  SimDebugService(const SimDebugService &) = delete;
  SimDebugService &operator=(const SimDebugService &) = delete;

  // Installs Protocol on a new handle of the live SimFirmware.
  EFI_HANDLE Install();

  const std::vector<SimDebugMessage> &Messages() const { return mMessages; }
  const std::vector<SimDebugAssert> &Asserts() const { return mAsserts; }
  // Each message's rendered text, in order; and all of them run together, as
  // a console shows messages that continue a line.
  std::vector<std::string> Texts() const;
  std::string Output() const;
  std::vector<std::string> Formats() const;
  void Clear();

  // Decodes Marker by Format's conversions; exposed for fixtures that
  // receive a VA_LIST of their own.
  static SimDebugArgs DecodeArgs(const CHAR8 *Format, VA_LIST Marker,
                                 std::vector<UINT64> *Slots = nullptr);

 private:
  static VOID EFIAPI Print(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker);
  static VOID EFIAPI Assert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

  std::vector<SimDebugMessage> mMessages;
  std::vector<SimDebugAssert> mAsserts;
};
