// The topology builder, for what the golden fixture does not lay out:
// Child chains through descriptors of no kind, groups sharing a port array,
// and the root as the first unit. Each case pins every descriptor header.
#include <PcieTopology.h>

#include <gtest/gtest.h>

#include <vector>

#include "SimTopology.h"

namespace {

const UINT32 kPort = 0x00800000u; /* bit 23: port */

struct Header {
  size_t At;
  UINT32 Flags;
  UINT16 Peer, Child;
  bool operator==(const Header &Other) const {
    return At == Other.At && Flags == Other.Flags && Peer == Other.Peer && Child == Other.Child;
  }
};
std::ostream &operator<<(std::ostream &Out, const Header &H) {
  return Out << "{@" << H.At << " flags " << std::hex << H.Flags << std::dec << " peer " << H.Peer
             << " child " << H.Child << "}";
}

UINT16 Get16(const std::vector<UINT8> &Data, size_t At) {
  return (UINT16)(Data.at(At) | (Data.at(At + 1) << 8));
}

std::vector<Header> Headers(const std::vector<UINT8> &Data, const std::vector<size_t> &Offsets) {
  std::vector<Header> Result;
  for (size_t At : Offsets) {
    Result.push_back({At, GetTopologyFlags(Data, At), Get16(Data, At + 6), Get16(Data, At + 8)});
  }
  return Result;
}

SimTopologyPort Port(UINT8 Bus) {
  SimTopologyPort New;
  New.Bus = Bus;
  New.Flags = kPort;
  return New;
}

TEST(SimTopologyTest, HopsOfNoKindLeadFromEachLevelToTheNext) {
  SimTopology T;
  T.Units.push_back({{SimTopologyGroup{{Port(1)}}}});
  T.RootHops = 1;
  T.Units[0].ChildHops = 1;
  T.Units[0].Groups[0].ChildHops = 1;
  SimTopologyLayout L = T.Build();
  // root 16 bytes, hop 10, unit 16, hop 10, group 22, hop 10, port 150.
  EXPECT_EQ(Headers(L.Data, {0, 16, 26, 42, 52, 74, 84}),
            (std::vector<Header>{{0, 0, 0, 16},
                                 {16, 0, 0, 10},
                                 {26, TOPOLOGY_FLAG_UNIT | TOPOLOGY_FLAG_LAST_UNIT, 0, 16},
                                 {42, 0, 0, 10},
                                 {52, TOPOLOGY_FLAG_GROUP | TOPOLOGY_FLAG_LAST, 0, 22},
                                 {74, 0, 0, 10},
                                 {84, kPort | TOPOLOGY_FLAG_LAST, 0, 0}}));
  EXPECT_EQ(L.Units, (std::vector<size_t>{26}));
  EXPECT_EQ(L.Groups, (std::vector<size_t>{52}));
  EXPECT_EQ(L.Ports, (std::vector<size_t>{84}));
  EXPECT_EQ(L.Data.size(), 84u + 150);
  EXPECT_EQ(L.Data[84 + 18], 1);  // PortType
  EXPECT_EQ(GetTopologyFlags(L.Data, 84 + 30), TopologyPciAddress(1, 0, 0));

  // Hops with nothing behind them end with Child 0.
  SimTopology Empty;
  Empty.RootHops = 2;
  SimTopologyLayout E = Empty.Build();
  EXPECT_EQ(Headers(E.Data, {0, 16, 26}),
            (std::vector<Header>{{0, 0, 0, 16}, {16, 0, 0, 10}, {26, 0, 0, 0}}));
  EXPECT_EQ(E.Data.size(), 36u);
}

TEST(SimTopologyTest, AGroupSharingAPortArrayLeadsToItAndLaysNoPorts) {
  SimTopology T;
  SimTopologyGroup Shared;
  Shared.SharesPortsOf = 0;
  T.Units.push_back({{SimTopologyGroup{{Port(1), Port(2)}}, Shared, SimTopologyGroup{{Port(3)}}}});
  SimTopologyLayout L = T.Build();
  // Groups at 32, 54, 76; group 0's ports at 98 and 248, group 2's at 398.
  EXPECT_EQ(L.Groups, (std::vector<size_t>{32, 54, 76}));
  EXPECT_EQ(L.Ports, (std::vector<size_t>{98, 248, 398}));
  EXPECT_EQ(Headers(L.Data, L.Groups),
            (std::vector<Header>{{32, TOPOLOGY_FLAG_GROUP, 0, 66},
                                 {54, TOPOLOGY_FLAG_GROUP, 0, 44},
                                 {76, TOPOLOGY_FLAG_GROUP | TOPOLOGY_FLAG_LAST, 0, 322}}));
  EXPECT_EQ(Headers(L.Data, L.Ports),
            (std::vector<Header>{{98, kPort, 0, 0},
                                 {248, kPort | TOPOLOGY_FLAG_LAST, 0, 0},
                                 {398, kPort | TOPOLOGY_FLAG_LAST, 0, 0}}));
  EXPECT_EQ(L.Data.size(), 398u + 150);
}

TEST(SimTopologyTest, TheRootAsTheFirstUnitCarriesTheRootFlagsToo) {
  SimTopology T;
  T.Units.push_back({{SimTopologyGroup{{Port(1)}}}});
  T.Units.push_back({});
  T.RootIsFirstUnit = true;
  T.RootFlags = 0x00000004;  // a bit the reader ignores
  SimTopologyLayout L = T.Build();
  EXPECT_EQ(L.Units, (std::vector<size_t>{0, 188}));
  EXPECT_EQ(Headers(L.Data, L.Units),
            (std::vector<Header>{{0, TOPOLOGY_FLAG_UNIT | 0x00000004u, 188, 16},
                                 {188, TOPOLOGY_FLAG_UNIT | TOPOLOGY_FLAG_LAST_UNIT, 0, 0}}));
  EXPECT_EQ(L.Groups, (std::vector<size_t>{16}));
}

TEST(SimTopologyDeathTest, SharingTheArrayOfALaterGroupIsRefused) {
  SimTopology T;
  SimTopologyGroup Shared;
  Shared.SharesPortsOf = 1;
  T.Units.push_back({{Shared, SimTopologyGroup{{Port(1)}}}});
  EXPECT_DEATH(T.Build(), "shares the ports of a later group");
}

}  // namespace
