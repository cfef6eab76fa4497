// The SMBIOS dump application as its image runs it, on configuration tables
// built here in host memory: the bytes it writes to the dump port and the
// text on the MCFG port, exactly, and the status it returns. The SMBIOS
// tables sit below 4 GiB, where a 32-bit entry point can point.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatorSupport.h"
#include "SimFirmware.h"
#include "SimHardware.h"
#include "SmbiosTableGuids.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

// EmulatorSupport.cpp's fw_cfg reader comes along with the port writers
// and selects its item with a 16-bit write, which the host seam has not
// got; the dump reads no fw_cfg item.
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  ADD_FAILURE() << "16-bit write to port " << Port;
  return Value;
}

namespace {

using Bytes = std::vector<UINT8>;

void Put64(UINT8 *At, UINT64 Value) {
  Put32(At, (UINT32)Value);
  Put32(At + 4, (UINT32)(Value >> 32));
}
UINT64 Address(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

// Sets Data[At] so that the Count bytes from From add up to zero.
void Balance(Bytes &Data, size_t From, size_t Count, size_t At) {
  Data[At] = 0;
  UINT8 Sum = 0;
  for (size_t Index = From; Index < From + Count; Index++) {
    Sum = (UINT8)(Sum + Data[Index]);
  }
  Data[At] = (UINT8)(0 - Sum);
}

class SmbiosDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void *Low = mmap(nullptr, kLowSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(Low, MAP_FAILED);
    LowMemory = (UINT8 *)Low;
  }
  void TearDown() override {
    ResetModuleState();
    if (LowMemory != nullptr) {
      munmap(LowMemory, kLowSize);
    }
  }

  struct Published {
    const void *Smbios2 = nullptr;
    const void *Smbios3 = nullptr;
    const void *Rsdp = nullptr;
  };
  // Runs the application on a firmware publishing the given tables; the
  // dump port's bytes and the MCFG port's text.
  EFI_STATUS Run(const Published &Tables, Bytes *Dump, std::string *Window) {
    Hw.ClearPortLog();
    SimFirmware Firmware;
    if (Tables.Smbios2 != nullptr) {
      Firmware.AddConfigurationTable(&gSmbiosTableGuid, (VOID *)Tables.Smbios2);
    }
    if (Tables.Smbios3 != nullptr) {
      Firmware.AddConfigurationTable(&gSmbios3TableGuid, (VOID *)Tables.Smbios3);
    }
    if (Tables.Rsdp != nullptr) {
      Firmware.AddConfigurationTable(&gEfiAcpi20TableGuid, (VOID *)Tables.Rsdp);
    }
    EFI_STATUS Status = _ModuleEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable());
    ResetModuleState();
    Dump->clear();
    Window->clear();
    for (const SimPortAccess &Access : Hw.PortLog()) {
      EXPECT_TRUE(Access.Write) << "port " << Access.Port << " read";
      if (Access.Port == BOARD_SMBIOS_DUMP_PORT) {
        Dump->push_back(Access.Value);
      } else if (Access.Port == BOARD_MCFG_PORT) {
        Window->push_back((char)Access.Value);
      } else {
        ADD_FAILURE() << "written to port " << Access.Port;
      }
    }
    return Status;
  }

  static constexpr size_t kLowSize = 0x10000;
  UINT8 *LowMemory = nullptr;
  SimHardware Hw;
};

// --- SMBIOS ---

// The structure tables each entry point points to: distinct bytes, then
// bytes past their end that must not be dumped.
constexpr size_t kTable2Offset = 0x0000;
constexpr UINT16 kTable2Length = 0x41;
constexpr size_t kTable3Offset = 0x1000;
constexpr UINT32 kTable3Length = 0x63;

// A 2.x entry point ("_SM_" ... "_DMI_") of Length bytes, its checksums
// good for the address it holds; bytes past the usual 31 and past Length
// are filled, so that a dump of more than Length shows.
Bytes Smbios2(UINT8 Length, UINT32 TableAddress) {
  Bytes Entry(48, 0xC3);
  const UINT8 Head[] = {'_', 'S', 'M', '_', 0, Length, 2, 8, 0x40, 0x01, 0x00,
                        0x11, 0x22, 0x33, 0x44, 0x55, '_', 'D', 'M', 'I', '_'};
  std::copy(std::begin(Head), std::end(Head), Entry.begin());
  Put16(&Entry[0x16], kTable2Length);
  Put32(&Entry[0x18], TableAddress);
  Put16(&Entry[0x1C], 0x0217);  // number of structures
  Entry[0x1E] = 0x28;
  for (size_t Index = 0x1F; Index < Length; Index++) {
    Entry[Index] = 0x5A;
  }
  Balance(Entry, 0x10, 15, 0x15);
  Balance(Entry, 0, Length, 0x04);
  return Entry;
}

// A 3.x entry point ("_SM3_") of Length bytes, filled as Smbios2's.
Bytes Smbios3(UINT8 Length, UINT64 TableAddress) {
  Bytes Entry(48, 0xC3);
  const UINT8 Head[] = {'_', 'S', 'M', '3', '_', 0, Length, 3, 4, 0, 1, 0};
  std::copy(std::begin(Head), std::end(Head), Entry.begin());
  Put32(&Entry[0x0C], kTable3Length);
  Put64(&Entry[0x10], TableAddress);
  for (size_t Index = 0x18; Index < Length; Index++) {
    Entry[Index] = 0x5A;
  }
  Balance(Entry, 0, Length, 0x05);
  return Entry;
}

TEST_F(SmbiosDumpTest, DumpsTheEntryPointThatWinsWithItsTable) {
  UINT8 *Table2 = LowMemory + kTable2Offset;
  UINT8 *Table3 = LowMemory + kTable3Offset;
  for (size_t Index = 0; Index < 0x100; Index++) {
    Table2[Index] = Index < kTable2Length ? (UINT8)(Index * 7 + 1) : 0xEE;
    Table3[Index] = Index < kTable3Length ? (UINT8)(Index * 11 + 3) : 0xEE;
  }
  struct Case {
    const char *What;
    UINT8 Length2;  // 0: no 2.x entry point
    UINT8 Length3;  // 0: no 3.x entry point
    EFI_STATUS Status;
    int Dumped;     // the form dumped: 2, 3, or 0 for nothing
  };
  const Case Cases[] = {
      {"2.x", 0x1F, 0, EFI_SUCCESS, 2},
      {"2.x of 32 bytes, the longest taken", 0x20, 0, EFI_SUCCESS, 2},
      {"2.x of 33 bytes", 0x21, 0, EFI_UNSUPPORTED, 0},
      {"3.x", 0, 0x18, EFI_SUCCESS, 3},
      {"3.x of 32 bytes, the longest taken", 0, 0x20, EFI_SUCCESS, 3},
      {"3.x of 33 bytes", 0, 0x21, EFI_UNSUPPORTED, 0},
      {"both: 2.x first", 0x1F, 0x18, EFI_SUCCESS, 2},
      {"none", 0, 0, EFI_NOT_FOUND, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    const Bytes Entry2 = Smbios2(C.Length2, (UINT32)Address(Table2));
    const Bytes Entry3 = Smbios3(C.Length3, Address(Table3));
    Published Tables;
    Tables.Smbios2 = C.Length2 != 0 ? Entry2.data() : nullptr;
    Tables.Smbios3 = C.Length3 != 0 ? Entry3.data() : nullptr;

    // 32 bytes of entry point with the table's address 32 and its
    // checksums good again, then the table.
    Bytes Expected;
    if (C.Dumped == 2) {
      Expected.assign(Entry2.begin(), Entry2.begin() + C.Length2);
      Expected.resize(32, 0);
      Put32(&Expected[0x18], 32);
      Balance(Expected, 0x10, 15, 0x15);
      Balance(Expected, 0, C.Length2, 0x04);
      Expected.insert(Expected.end(), Table2, Table2 + kTable2Length);
    } else if (C.Dumped == 3) {
      Expected.assign(Entry3.begin(), Entry3.begin() + C.Length3);
      Expected.resize(32, 0);
      Put64(&Expected[0x10], 32);
      Balance(Expected, 0, C.Length3, 0x05);
      Expected.insert(Expected.end(), Table3, Table3 + kTable3Length);
    }

    Bytes Dump;
    std::string Window;
    EXPECT_EQ(Run(Tables, &Dump, &Window), C.Status);
    EXPECT_EQ(Dump, Expected);
    EXPECT_EQ(Window, "") << "no ACPI table published";
  }
}

// --- The PCI Express window from MCFG ---

constexpr UINT64 kWindow = 0xE0000000;
constexpr UINT64 kDecoy = 0xDEAD0000;  // a segment-0 base in a table that is not MCFG
constexpr size_t kMaxEntries = 66;
constexpr size_t kMaxAllocations = 18;

// An ACPI 2.0 RSDP -> XSDT -> MCFG chain, good as built: the XSDT lists
// only the MCFG, whose one allocation is segment 0's at kWindow. The cases
// change it.
struct Acpi {
  Acpi() {
    const char Signature[] = "RSD PTR ";
    std::copy(Signature, Signature + 8, Rsdp.begin());
    Rsdp[8] = 0x3C;  // checksum
    Rsdp[15] = 2;
    Put32(&Rsdp[20], 36);
    Put64(&Rsdp[24], Address(Xsdt.data()));
    Header(Xsdt, "XSDT");
    Header(Mcfg, "MCFG");
    // A table other than MCFG, laid out as one with a segment-0 allocation.
    Header(Other, "APIC");
    Put32(&Other[4], 44 + 16);
    Put64(&Other[44], kDecoy);
    Put16(&Other[52], 0);
    Entries({Address(Mcfg.data())});
    Allocations({{kWindow, 0}});
  }
  static void Header(Bytes &Into, const char *Signature) {
    std::copy(Signature, Signature + 4, Into.begin());
  }
  // The XSDT's entries; its length covers Count of them (default: all).
  void Entries(const std::vector<UINT64> &List, size_t Count = SIZE_MAX) {
    for (size_t Index = 0; Index < List.size(); Index++) {
      Put64(&Xsdt[36 + 8 * Index], List[Index]);
    }
    Put32(&Xsdt[4], (UINT32)(36 + 8 * std::min(Count, List.size())));
  }
  // The MCFG's allocations (base, segment); its length covers Count of them.
  void Allocations(const std::vector<std::pair<UINT64, UINT16>> &List, size_t Count = SIZE_MAX) {
    for (size_t Index = 0; Index < List.size(); Index++) {
      UINT8 *At = &Mcfg[44 + 16 * Index];
      Put64(At, List[Index].first);
      Put16(At + 8, List[Index].second);
      At[10] = 0;
      At[11] = 0xFF;
    }
    Put32(&Mcfg[4], (UINT32)(44 + 16 * std::min(Count, List.size())));
  }

  bool Published = true;
  // Each table's bytes past its length are filled, and stay readable.
  Bytes Rsdp = Bytes(36, 0xA5);
  Bytes Xsdt = Bytes(36 + 8 * kMaxEntries, 0xA5);
  Bytes Mcfg = Bytes(44 + 16 * kMaxAllocations, 0xA5);
  Bytes Other = Bytes(64, 0xA5);
};

// N entries of the other table, then the MCFG.
std::vector<UINT64> OthersThenMcfg(Acpi &Chain, size_t Others) {
  std::vector<UINT64> List(Others, Address(Chain.Other.data()));
  List.push_back(Address(Chain.Mcfg.data()));
  return List;
}
// N allocations of segment 1, then segment 0's.
std::vector<std::pair<UINT64, UINT16>> OtherSegmentsThenZero(size_t Others) {
  std::vector<std::pair<UINT64, UINT16>> List(Others, {0xC0000000, 1});
  List.push_back({kWindow, 0});
  return List;
}

TEST_F(SmbiosDumpTest, WritesSegmentZerosWindowFromMcfg) {
  struct Case {
    const char *What;
    void (*Change)(Acpi &);
    const char *Written;
  };
  const Case Cases[] = {
      {"as built", [](Acpi &) {}, "E0000000\n"},
      {"a window above 4 GiB", [](Acpi &A) { A.Allocations({{0x3800000000, 0}}); },
       "3800000000\n"},
      {"no ACPI 2.0 table", [](Acpi &A) { A.Published = false; }, ""},
      {"RSDP signature wrong", [](Acpi &A) { A.Rsdp[7] = '_'; }, ""},
      {"RSDP of revision 1: no XSDT", [](Acpi &A) { A.Rsdp[15] = 1; }, ""},
      {"RSDP of revision 3", [](Acpi &A) { A.Rsdp[15] = 3; }, "E0000000\n"},
      {"no XSDT address", [](Acpi &A) { Put64(&A.Rsdp[24], 0); }, ""},
      {"XSDT signature wrong", [](Acpi &A) { Acpi::Header(A.Xsdt, "RSDT"); }, ""},
      {"MCFG after another table and an empty entry",
       [](Acpi &A) { A.Entries({Address(A.Other.data()), 0, Address(A.Mcfg.data())}); },
       "E0000000\n"},
      {"segment 0 after segment 1",
       [](Acpi &A) { A.Allocations(OtherSegmentsThenZero(1)); }, "E0000000\n"},
      {"segment 0 only past MCFG's length",
       [](Acpi &A) { A.Allocations(OtherSegmentsThenZero(1), 1); }, ""},
      {"MCFG past the XSDT's length",
       [](Acpi &A) { A.Entries(OthersThenMcfg(A, 1), 1); }, ""},
      {"MCFG in a part entry at the XSDT's end",
       [](Acpi &A) {
         A.Entries(OthersThenMcfg(A, 1));
         Put32(&A.Xsdt[4], 36 + 8 + 4);
       },
       ""},
      {"segment 0 in a part allocation at MCFG's end",
       [](Acpi &A) {
         A.Allocations(OtherSegmentsThenZero(1));
         Put32(&A.Mcfg[4], 44 + 16 + 12);
       },
       ""},
      {"XSDT shorter than its header", [](Acpi &A) { Put32(&A.Xsdt[4], 35); }, ""},
      {"MCFG shorter than its allocations", [](Acpi &A) { Put32(&A.Mcfg[4], 43); }, ""},
      {"MCFG the 64th entry", [](Acpi &A) { A.Entries(OthersThenMcfg(A, 63)); }, "E0000000\n"},
      {"MCFG the 65th entry: not walked", [](Acpi &A) { A.Entries(OthersThenMcfg(A, 64)); }, ""},
      {"segment 0 the 16th allocation",
       [](Acpi &A) { A.Allocations(OtherSegmentsThenZero(15)); }, "E0000000\n"},
      {"segment 0 the 17th allocation: not walked",
       [](Acpi &A) { A.Allocations(OtherSegmentsThenZero(16)); }, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Acpi Chain;
    C.Change(Chain);
    Published Tables;
    Tables.Rsdp = Chain.Published ? Chain.Rsdp.data() : nullptr;
    Bytes Dump;
    std::string Window;
    EXPECT_EQ(Run(Tables, &Dump, &Window), EFI_NOT_FOUND) << "no SMBIOS table published";
    EXPECT_EQ(Window, C.Written);
    EXPECT_EQ(Dump, Bytes());
  }
}

}  // namespace
