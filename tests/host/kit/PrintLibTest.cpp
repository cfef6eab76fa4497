// The print library's conversions, as record names and debug text use them.
#include <Library/PrintLib.h>
#include <Library/StatusText.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Format(UINTN Size, const CHAR8 *Text, ...) __attribute__((ms_abi));
std::string Format(UINTN Size, const CHAR8 *Text, ...) {
  CHAR8 Buffer[64];
  VA_LIST Marker;
  VA_START(Marker, Text);
  UINTN Count = AsciiVSPrintWithStatusNames(Buffer, Size, Text, Marker);
  VA_END(Marker);
  EXPECT_EQ(Count, std::string(Buffer).size());
  return Buffer;
}

TEST(PrintLibTest, Conversions) {
  EXPECT_EQ(Format(64, "Slot %d", (UINTN)5), "Slot 5");
  EXPECT_EQ(Format(64, "HDDBAY %d", (UINTN)254), "HDDBAY 254");
  EXPECT_EQ(Format(64, "%a  Updating Type 9\n", "Fn"), "Fn  Updating Type 9\n");
  EXPECT_EQ(Format(64, "Bus is%X,DevFun is %X", (UINTN)0x60, (UINTN)9), "Bus is60,DevFun is 9");
  EXPECT_EQ(Format(64, "%02X|%02X", (UINTN)4, (UINTN)0x1AB), "04|1AB");
  EXPECT_EQ(Format(64, "%x %5d|%-4d|", (UINTN)0xAB, (UINTN)42, (UINTN)7), "ab    42|7   |");
  EXPECT_EQ(Format(64, "%d", (UINTN)(INT32)-3), "-3");
  EXPECT_EQ(Format(64, "%ld %lX", (UINTN)-3, (UINTN)0x123456789AULL), "-3 123456789A");
  EXPECT_EQ(Format(64, "%c%%", (UINTN)'A'), "A%");
}

TEST(PrintLibTest, A32BitConversionIgnoresTheSlotsUpperHalf) {
  // The ABI leaves the upper half of a 32-bit argument's slot undefined.
  EXPECT_EQ(Format(64, "%d %X", 0xDEADBEEF0000012CULL, 0x1234567800000010ULL), "300 10");
}

TEST(PrintLibTest, StatusNames) {
  EXPECT_EQ(Format(64, "%r", EFI_SUCCESS), "Success");
  EXPECT_EQ(Format(64, "%r", EFI_NOT_FOUND), "Not Found");
  EXPECT_EQ(Format(64, "%r", EFI_NO_RESPONSE), "No Response");
  EXPECT_EQ(Format(64, "%r", EFI_OUT_OF_RESOURCES), "Out of Resources");
  EXPECT_EQ(Format(64, "%r", EFI_INVALID_PARAMETER), "Invalid Parameter");
  EXPECT_EQ(Format(64, "%r", ENCODE_ERROR(0x77)), "8000000000000077");
}

TEST(PrintLibTest, OutputIsBoundedAndTerminated) {
  EXPECT_EQ(Format(11, "HDDBAY %d", (UINTN)254), "HDDBAY 254");
  EXPECT_EQ(Format(11, "HDDBAY %d", (UINTN)12345), "HDDBAY 123");
  EXPECT_EQ(Format(5, "%a", "longer text"), "long");
  EXPECT_EQ(Format(1, "anything"), "");
}

TEST(PrintLibTest, AsciiSPrintTakesTheIntegerConversionsImagesNameRecordsWith) {
  // What the slot record names need, and where AsciiSPrint stops.
  CHAR8 Buffer[16];
  struct {
    UINTN Size;
    const CHAR8 *Format;
    UINT64 Value;
    const char *Expected;
  } const Cases[] = {
      {11, "Slot %d", 0, "Slot 0"},
      {11, "HDDBAY %d", 254, "HDDBAY 254"},
      {11, "OCP0", 24, "OCP0"},
      {11, "HDDBAY %d", 12345, "HDDBAY 123"},            // bounded, NUL kept
      {16, "%d %u", 0xFFFFFFFF0000012CULL, "300 300"},  // 32 bits of the slot
      {16, "%x|%X|%lX", 0xAB, "ab|AB|AB"},
      {16, "%d%%", (UINT64)(INT64)-7, "-7%"},
      {16, "%a|%02X", 5, "%a|%02X"},  // no other conversion, no flags
  };
  for (const auto &Case : Cases) {
    UINTN Count = AsciiSPrint(Buffer, Case.Size, Case.Format, Case.Value, Case.Value, Case.Value);
    EXPECT_STREQ(Buffer, Case.Expected) << Case.Format;
    EXPECT_EQ(Count, std::string(Buffer).size()) << Case.Format;
  }
}

}  // namespace
