// Reads a hand-written hex fixture: bytes in hex separated by white space,
// "HH*N" for N bytes of HH, "#" to the end of the line a comment. A fixture
// that does not parse fails the test that reads it.
//
//   std::vector<UINT8> Data = ReadHexFixture(SLOT_TESTS_DIR "/topology-golden.hex");
#pragma once

#include <gtest/gtest.h>

#include <Uefi.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<UINT8> ReadHexFixture(const std::string &Path) {
  std::ifstream File(Path);
  EXPECT_TRUE(File.good()) << "cannot read " << Path;
  std::vector<UINT8> Data;
  std::string Line;
  for (int LineNumber = 1; std::getline(File, Line); LineNumber++) {
    std::istringstream Tokens(Line.substr(0, Line.find('#')));
    std::string Token;
    while (Tokens >> Token) {
      size_t Star = Token.find('*');
      std::string Byte = Token.substr(0, Star);
      char *End = nullptr;
      unsigned long Value = std::strtoul(Byte.c_str(), &End, 16);
      unsigned long Count = 1;
      bool Good = Byte.size() == 2 && *End == '\0';
      if (Star != std::string::npos) {
        std::string Repeat = Token.substr(Star + 1);
        Count = std::strtoul(Repeat.c_str(), &End, 10);
        Good = Good && !Repeat.empty() && *End == '\0' && Count > 0;
      }
      if (!Good) {
        ADD_FAILURE() << Path << ":" << LineNumber << ": not a byte: " << Token;
        return {};
      }
      Data.insert(Data.end(), Count, (UINT8)Value);
    }
  }
  return Data;
}
