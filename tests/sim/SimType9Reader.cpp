/*
 * Parses one raw SMBIOS slot record into plain fields and reports the first rule it breaks as
 * text, with an empty string for success. ReadType9 checks each length before it reads the bytes
 * that depend on it, then passes the offset behind the formatted area to ReadSmbiosStrings, whose
 * end position must match the end of the input. On an error, the fields read so far stay in the
 * record.
 */
#include "SimType9Reader.h"

#include <iomanip>

std::string ReadSmbiosStrings(const std::vector<UINT8> &Bytes, size_t Offset,
                              std::vector<std::string> *Strings, size_t *End) {
  Strings->clear();
  if (Offset + 2 > Bytes.size()) {
    return "no room for the string set";
  }
  // A set without strings is two NULs; otherwise the loop below would take the first NUL as the
  // closing one and never check the second.
  if (Bytes[Offset] == 0) {
    if (Bytes[Offset + 1] != 0) {
      return "empty string set not closed by a second NUL";
    }
    *End = Offset + 2;
    return "";
  }
  // For "AB", NUL, "C", NUL, NUL at offset 0, strings start at 0 and 3, the empty one at 5 ends
  // the set, and *End becomes 6.
  size_t At = Offset;
  for (;;) {
    size_t Start = At;
    while (At < Bytes.size() && Bytes[At] != 0) {
      At++;
    }
    if (At >= Bytes.size()) {
      return "string runs past the record";
    }
    if (At == Start) {
      break;  // the NUL that closes the set
    }
    Strings->emplace_back((const char *)&Bytes[Start], At - Start);
    At++;
    if (At >= Bytes.size()) {
      return "string set not closed";
    }
  }
  *End = At + 1;
  return "";
}

std::string ReadType9(const std::vector<UINT8> &Bytes, SimType9Record *Record) {
  *Record = SimType9Record{};
  if (Bytes.size() < 4) {
    return "shorter than a structure header";
  }
  // Neither lambda checks bounds, so each use must follow a length check that covers its offset.
  auto U8 = [&](size_t Offset) { return Bytes[Offset]; };
  auto U16 = [&](size_t Offset) { return (UINT16)(Bytes[Offset] | (Bytes[Offset + 1] << 8)); };
  Record->Type = U8(0);
  Record->Length = U8(1);
  Record->Handle = U16(2);
  if (Record->Type != 9) {
    return "not a Type 9 structure";
  }
  // SMBIOS 2.6 is the first version with segment, bus and device/function.
  if (Record->Length < 0x11 || Record->Length > Bytes.size()) {
    return "formatted area length out of range";
  }
  Record->DesignationString = U8(0x04);
  Record->SlotType = U8(0x05);
  Record->SlotDataBusWidth = U8(0x06);
  Record->CurrentUsage = U8(0x07);
  Record->SlotLength = U8(0x08);
  Record->SlotId = U16(0x09);
  Record->Characteristics1 = U8(0x0B);
  Record->Characteristics2 = U8(0x0C);
  Record->SegmentGroup = U16(0x0D);
  Record->Bus = U8(0x0F);
  Record->DevFun = U8(0x10);
  // Shorter records leave both fields at 0 and Tail empty.
  if (Record->Length >= 0x13) {
    Record->DataBusWidth = U8(0x11);
    Record->PeerGroupingCount = U8(0x12);
    // Each peer group takes 5 bytes: a count of 2 needs a Length of at least 0x13 + 10 = 0x1D.
    if (0x13 + 5u * Record->PeerGroupingCount > Record->Length) {
      return "peer groups run past the formatted area";
    }
    Record->Tail.assign(Bytes.begin() + 0x13, Bytes.begin() + Record->Length);
  }
  size_t End = 0;
  std::string Error = ReadSmbiosStrings(Bytes, Record->Length, &Record->Strings, &End);
  if (!Error.empty()) {
    return Error;
  }
  if (End != Bytes.size()) {
    return "bytes after the string set";
  }
  // String numbers start at 1, and 0 means no string, hence the minus one below.
  if (Record->DesignationString == 0 || Record->DesignationString > Record->Strings.size()) {
    return "designation string number out of range";
  }
  Record->Designation = Record->Strings[Record->DesignationString - 1];
  return "";
}

std::ostream &operator<<(std::ostream &Out, const SimType9Record &Record) {
  // The casts keep UINT8 values from printing as characters. Numbers are hexadecimal up to the
  // lanes, and setw pads only the slot type.
  return Out << "{Type9 \"" << Record.Designation << "\" type " << std::hex << std::setw(2)
             << (int)Record.SlotType << " width " << (int)Record.SlotDataBusWidth << " usage "
             << (int)Record.CurrentUsage << " id " << Record.SlotId << " ch "
             << (int)Record.Characteristics1 << "/" << (int)Record.Characteristics2 << " "
             << (int)Record.Bus << ":" << (int)Record.DevFun << " lanes " << std::dec
             << (int)Record.DataBusWidth << "}";
}
