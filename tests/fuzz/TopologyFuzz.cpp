// Arbitrary bytes as the PCIe topology HOB's data (HobLength = 24 + input
// size), walked by the slot-list pass. The HOB ends at a no-access page, so
// a read beyond it faults; every walk must end, and the list must stay
// inside its storage and be closed by its terminator.
#include <SlotList.h>

#include <cstdint>
#include <vector>

#include "FuzzBoard.h"
#include "SimTopology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > 0xFFFF - 24) {
    return -1;  // HobLength is 16 bits
  }
  // The first byte chooses the gate; the rest is the HOB's data.
  FuzzBoard Board((Data[0] & 1) != 0);
  SimHobList Hobs;
  Hobs.AddGuidHob(kSimPcieTopologyGuid, std::vector<UINT8>(Data + 1, Data + Size));
  Hobs.InstallGuarded();

  // One spare entry behind the list catches a write past its capacity.
  OemSlotInfo Storage[SLOT_LIST_CAPACITY + 1];
  Storage[SLOT_LIST_CAPACITY] = {0xA5, 0xA5, 0xA5};
  EFI_STATUS Status = GetBdfFromLane(Storage);
  FUZZ_CHECK(Status == EFI_SUCCESS);
  FUZZ_CHECK(Storage[SLOT_LIST_CAPACITY].Bus == 0xA5 && Storage[SLOT_LIST_CAPACITY].SlotType == 0xA5);
  bool Terminated = false;
  for (const OemSlotInfo &Entry : Storage) {
    if (Entry.SlotType == SLOT_LIST_TERMINATOR) {
      Terminated = Entry.Bus == 0xFF && Entry.DevFun == 0xFF;
      break;
    }
    FUZZ_CHECK(Entry.SlotType == SLOT_TYPE_PCI_EXPRESS);
  }
  FUZZ_CHECK(Terminated);
  FUZZ_CHECK(Board.Hw.Faults().empty());
  return 0;
}
