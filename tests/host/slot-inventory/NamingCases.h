// Reads the slot naming cases (tests/slot-naming-cases.txt), which the board
// tools' plan tests read too: one case a line, a Physical Slot Number
// (decimal, or hex with 0x) and the designation of its record or
// "no record"; "#" to the end of the line a comment. A line that does not
// parse fails the test that reads it.
//
//   std::vector<SlotNamingCase> Cases = ReadSlotNamingCases(SLOT_NAMING_CASES);
#pragma once

#include <gtest/gtest.h>

#include <Uefi.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

struct SlotNamingCase {
  UINT16 PhysicalSlotNumber;
  std::string Designation;  // empty: the port gets no record
};

inline std::vector<SlotNamingCase> ReadSlotNamingCases(const std::string &Path) {
  std::ifstream File(Path);
  EXPECT_TRUE(File.good()) << "cannot read " << Path;
  std::vector<SlotNamingCase> Cases;
  std::string Line;
  for (int LineNumber = 1; std::getline(File, Line); LineNumber++) {
    std::string Text = Line.substr(0, Line.find('#'));
    size_t First = Text.find_first_not_of(" \t");
    if (First == std::string::npos) {
      continue;
    }
    size_t NumberEnd = Text.find_first_of(" \t", First);
    size_t NameStart = NumberEnd == std::string::npos ? NumberEnd : Text.find_first_not_of(" \t", NumberEnd);
    size_t NameEnd = Text.find_last_not_of(" \t");
    std::string Number = Text.substr(First, NumberEnd - First);
    char *End = nullptr;
    unsigned long Value = std::strtoul(Number.c_str(), &End, 0);
    if (*End != '\0' || Value > 0x1FFF || NameStart == std::string::npos) {
      ADD_FAILURE() << Path << ":" << LineNumber << ": not a slot number and a designation: " << Line;
      return {};
    }
    std::string Name = Text.substr(NameStart, NameEnd + 1 - NameStart);
    Cases.push_back({(UINT16)Value, Name == "no record" ? std::string() : Name});
  }
  return Cases;
}
