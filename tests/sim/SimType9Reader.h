// An independent, bounds-checked reader of SMBIOS System Slots (Type 9)
// records (DMTF SMBIOS, section 7.10) and of SMBIOS string sets. It reads
// offsets from the standard, not from the driver's structures, so a wrong
// layout in the driver shows as a wrong field here.
//
//   SimType9Record Slot;
//   std::string Error = ReadType9(Smbios.Records()[0].Bytes, &Slot);
//   EXPECT_EQ(Error, "");               // well formed, string set included
//   EXPECT_EQ(Slot.Designation, "HDDBAY 254");
//   EXPECT_EQ(Slot.CurrentUsage, 4);    // In use
#pragma once

#include <Base.h>

#include <ostream>
#include <string>
#include <vector>

// Reads the string set that starts at Offset. Empty on success, else what is
// wrong; *End is one past the set's closing NUL.
std::string ReadSmbiosStrings(const std::vector<UINT8> &Bytes, size_t Offset,
                              std::vector<std::string> *Strings, size_t *End);

struct SimType9Record {
  UINT8 Type = 0;
  UINT8 Length = 0;
  UINT16 Handle = 0;
  UINT8 DesignationString = 0;   // string number
  std::string Designation;       // that string
  UINT8 SlotType = 0;
  UINT8 SlotDataBusWidth = 0;
  UINT8 CurrentUsage = 0;
  UINT8 SlotLength = 0;
  UINT16 SlotId = 0;
  UINT8 Characteristics1 = 0;
  UINT8 Characteristics2 = 0;
  UINT16 SegmentGroup = 0;
  UINT8 Bus = 0;
  UINT8 DevFun = 0;
  UINT8 DataBusWidth = 0;        // lanes; SMBIOS 3.2 and later
  UINT8 PeerGroupingCount = 0;
  std::vector<UINT8> Tail;       // formatted bytes after the peer grouping count
  std::vector<std::string> Strings;
};

// Empty when Bytes hold exactly one well-formed Type 9 record (formatted area
// of at least 0x11 bytes, closed string set, designation string present).
std::string ReadType9(const std::vector<UINT8> &Bytes, SimType9Record *Record);

std::ostream &operator<<(std::ostream &Out, const SimType9Record &Record);
