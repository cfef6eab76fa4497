// The independent Type 9 reader the slot tests use as their oracle: a
// well-formed record decodes field by field, and each malformed one is
// rejected with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimType9Reader.h"

namespace {

// A 0x1C-byte Type 9 record with distinct field values, then "Slot 7".
std::vector<UINT8> Record() {
  std::vector<UINT8> Bytes = {9,    0x1C, 0x34, 0x12, 1,    0xA5, 0x0D, 4,    4,    7,
                              0,    0x04, 0x03, 0,    0,    0x21, 0x08, 16,   0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0};
  for (char C : std::string("Slot 7")) {
    Bytes.push_back((UINT8)C);
  }
  Bytes.push_back(0);
  Bytes.push_back(0);
  return Bytes;
}

TEST(SimType9ReaderTest, DecodesEachFieldAtItsStandardOffset) {
  SimType9Record Slot;
  ASSERT_EQ(ReadType9(Record(), &Slot), "");
  EXPECT_EQ(Slot.Handle, 0x1234);
  EXPECT_EQ(Slot.Designation, "Slot 7");
  EXPECT_EQ(Slot.SlotType, 0xA5);
  EXPECT_EQ(Slot.SlotDataBusWidth, 0x0D);
  EXPECT_EQ(Slot.CurrentUsage, 4);
  EXPECT_EQ(Slot.SlotLength, 4);
  EXPECT_EQ(Slot.SlotId, 7);
  EXPECT_EQ(Slot.Characteristics1, 0x04);
  EXPECT_EQ(Slot.Characteristics2, 0x03);
  EXPECT_EQ(Slot.Bus, 0x21);
  EXPECT_EQ(Slot.DevFun, 0x08);
  EXPECT_EQ(Slot.DataBusWidth, 16);
  EXPECT_EQ(Slot.Tail, std::vector<UINT8>(9, 0));
}

TEST(SimType9ReaderTest, RejectsMalformedRecords) {
  struct Case {
    const char *Name;
    void (*Change)(std::vector<UINT8> *);
    const char *Error;
  };
  const Case Cases[] = {
      {"shorter than a header", [](auto *B) { B->resize(3); }, "shorter than a structure header"},
      {"another type", [](auto *B) { (*B)[0] = 8; }, "not a Type 9 structure"},
      {"formatted area below 0x11", [](auto *B) { (*B)[1] = 0x10; },
       "formatted area length out of range"},
      {"formatted area past the bytes", [](auto *B) { (*B)[1] = 0x40; },
       "formatted area length out of range"},
      {"peer groups past the formatted area", [](auto *B) { (*B)[0x12] = 2; },
       "peer groups run past the formatted area"},
      {"string set not closed", [](auto *B) { B->pop_back(); }, "string set not closed"},
      {"string runs past the record", [](auto *B) { B->resize(B->size() - 2); },
       "string runs past the record"},
      {"no room for the string set", [](auto *B) { B->resize(0x1D); },
       "no room for the string set"},
      {"bytes after the string set", [](auto *B) { B->push_back(0); },
       "bytes after the string set"},
      {"designation number 0", [](auto *B) { (*B)[4] = 0; },
       "designation string number out of range"},
      {"designation number past the strings", [](auto *B) { (*B)[4] = 2; },
       "designation string number out of range"},
      {"empty set closed by one NUL only",
       [](auto *B) {
         B->resize(0x1C);
         B->insert(B->end(), {0, 1});
       },
       "empty string set not closed by a second NUL"},
  };
  for (const auto &Case : Cases) {
    std::vector<UINT8> Bytes = Record();
    Case.Change(&Bytes);
    SimType9Record Slot;
    EXPECT_EQ(ReadType9(Bytes, &Slot), Case.Error) << Case.Name;
  }
}

}  // namespace
