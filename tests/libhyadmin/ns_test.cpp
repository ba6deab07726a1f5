// The name-server family: the service lists, the local list and search, the
// FSM locate, the disk list, proxy connections and the type names; their
// record mapping and their results against a misbehaving name server.
#include <chrono>
#include <cstring>
#include <string>

#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace hy_test {
namespace {

const uint8_t kLoopV4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
// The IPv6 loopback ::1 in the same 16-byte form.
const uint8_t kLoopV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Fixture whose name server lists four services in a fixed order that the index-based tests rely
// on: 0 is fs1 active on port 5000 at priority 3, 1 is a type-8 process "mover", 2 is fs2 inactive
// at priority 1, 3 is fs1 inactive on port 5001 at priority 0.
class Ns : public HyTest {
 protected:
  void SetUp() override {
    HyTest::SetUp();
    change_ns([](xrpeer::NsState& ns) {
      ns.services.push_back(fsm_service("fs1", 5000, true, 3));
      xrpeer::NsService proc;
      proc.type = 8;
      proc.name = "mover";
      proc.port = 77;
      // NSListService hands this whole word back as the entry's priority, high bit included.
      proc.index_word = 0x8005;
      proc.pid = 99;
      ns.services.push_back(proc);
      ns.services.push_back(fsm_service("fs2", 5002, false, 1, true));
      ns.services.push_back(fsm_service("fs1", 5001, false, 0, true));
    });
    h_ = ns_handle();
  }
  int h_ = -1;
};

// Index 1 is the process, so ListFsm answers ADMIN_ALREADY and leaves the caller's entry alone.
// Index 4 is one past the last of the four entries.
TEST_F(Ns, ListFsmMapsEntriesAndSaysWhatIsNotAnFsm) {
  FsmEntry e;
  char err[256];
  ASSERT_EQ(HYAdmin_NSListFsm(h_, 0, &e, err), 0) << err;
  EXPECT_EQ(e.ordinal, 0u);
  EXPECT_EQ(e.state, uint32_t(FSM_STATE_ACTIVE));
  EXPECT_EQ(e.priority, 3u);
  EXPECT_EQ(memcmp(e.address, kLoopV4, 16), 0);
  EXPECT_EQ(e.port, 5000u);
  EXPECT_EQ(e.pid, 4242u);
  EXPECT_STREQ(e.name, "fs1");

  // Filling the entry with 0xAB makes any write visible: an ordinal still reading 0xABABABAB
  // proves nothing was copied in.
  memset(&e, 0xAB, sizeof e);
  EXPECT_EQ(HYAdmin_NSListFsm(h_, 1, &e, err), ADMIN_ALREADY) << "a process, not an FSM";
  EXPECT_EQ(e.ordinal, 0xABABABABu) << "left untouched";

  // Entry 2 is fs2: its inactive state and priority 1 come through, and its address is the IPv6
  // loopback, not the mapped IPv4 one.
  ASSERT_EQ(HYAdmin_NSListFsm(h_, 2, &e, err), 0);
  EXPECT_EQ(e.ordinal, 2u);
  EXPECT_EQ(e.state, uint32_t(FSM_STATE_INACTIVE));
  EXPECT_EQ(e.priority, 1u);
  EXPECT_EQ(memcmp(e.address, kLoopV6, 16), 0);
  EXPECT_EQ(HYAdmin_NSListFsm(h_, 4, &e, err), ADMIN_END_OF_LIST);
}

// Handles 25 and -3 are refused as out of range with one text. A slot in range that holds no
// name-server connection is refused as the wrong type instead.
TEST_F(Ns, ListFsmChecksTheHandle) {
  FsmEntry e;
  char err[256];
  EXPECT_EQ(HYAdmin_NSListFsm(25, 0, &e, err), ADMIN_LIST_BAD_HANDLE);
  EXPECT_STREQ(err, "Too many open connections");
  EXPECT_EQ(HYAdmin_NSListFsm(-3, 0, &e, err), ADMIN_LIST_BAD_HANDLE);
  // Whichever of slots 0 and 1 the fixture's handle did not take is free.
  int free_slot = h_ == 0 ? 1 : 0;
  EXPECT_EQ(HYAdmin_NSListFsm(free_slot, 0, &e, err), ADMIN_LIST_WRONG_TYPE);
  EXPECT_STREQ(err, "Wrong connection type");
}

// Unlike ListFsm, ListService returns non-FSM entries too. Its out-of-range handles give a plain
// -1 rather than the list codes, and err may be null.
TEST_F(Ns, ListServiceTakesEveryKind) {
  ServiceEntry s;
  ASSERT_EQ(HYAdmin_NSListService(h_, 1, &s, nullptr), 0);
  EXPECT_EQ(s.service_type, 8u);
  EXPECT_EQ(s.ordinal, 1u);
  EXPECT_EQ(s.state, 0u) << "only FSMs have a state";
  EXPECT_EQ(s.priority, 0x8005u) << "the whole index word";
  EXPECT_EQ(s.port, 77u);
  EXPECT_EQ(s.pid, 99u);
  EXPECT_STREQ(s.name, "mover");
  ASSERT_EQ(HYAdmin_NSListService(h_, 0, &s, nullptr), 0);
  EXPECT_EQ(s.service_type, 1u);
  EXPECT_EQ(s.state, 2u);
  EXPECT_EQ(s.priority, 3u);
  EXPECT_EQ(HYAdmin_NSListService(h_, 4, &s, nullptr), ADMIN_END_OF_LIST);
  EXPECT_EQ(HYAdmin_NSListService(20, 0, &s, nullptr), -1);
  EXPECT_EQ(HYAdmin_NSListService(-1, 0, &s, nullptr), -1);
}

// The locals are [helper, fs1], so index 0 tests the non-FSM refusal and index 1 the field
// mapping. The words at record offsets 324..344 are set to their own offsets, so each lands
// visibly in word308..word328, 16 bytes lower.
TEST_F(Ns, LocalEntriesAndTheSearchMapEveryField) {
  change_ns([](xrpeer::NsState& ns) {
    xrpeer::NsLocalEntry l;
    l.service = fsm_service("fs1", 6000, true, 2);
    l.state = 2;
    l.state2 = 7;
    l.word316 = 316;
    l.flags = 0x100;
    // Bytes 0x34, 0x12 at record offsets 322..323, read little-endian, form 0x1234. The search
    // below places this in the high half of flags, while the listing ignores it.
    l.raw322[0] = 0x34;
    l.raw322[1] = 0x12;
    l.word324 = 324;
    l.word328 = 328;
    l.word332 = 332;
    l.word336 = 336;
    l.word340 = 340;
    l.word344 = 344;
    xrpeer::NsLocalEntry p;
    p.service.type = 8;
    p.service.name = "helper";
    ns.locals = {p, l};
  });
  LocalFsmEntry e;
  // The listing, unlike ListFsm (ADMIN_ALREADY), reports a non-FSM local entry as ADMIN_NOT_FOUND.
  EXPECT_EQ(HYAdmin_NSListLocalFsm(h_, 0, &e, nullptr), ADMIN_NOT_FOUND) << "not an FSM";
  ASSERT_EQ(HYAdmin_NSListLocalFsm(h_, 1, &e, nullptr), 0);
  EXPECT_EQ(e.service_type, 1u);
  EXPECT_EQ(e.state, 2u);
  EXPECT_EQ(e.state2, 7u);
  EXPECT_EQ(e.active, 1u);
  EXPECT_EQ(e.word16, 316u);
  EXPECT_EQ(e.priority, 2u);
  EXPECT_EQ(e.port, 6000u);
  EXPECT_EQ(e.pid, 4242u);
  EXPECT_STREQ(e.name, "fs1");
  EXPECT_EQ(e.flags, 0x100u) << "the listing takes the 16 bits at 320 alone";
  EXPECT_EQ(e.word308, 324u);
  EXPECT_EQ(e.word312, 328u);
  EXPECT_EQ(e.word316, 332u);
  EXPECT_EQ(e.word320, 336u);
  EXPECT_EQ(e.word324, 340u);
  EXPECT_EQ(e.word328, 344u);
  EXPECT_EQ(HYAdmin_NSListLocalFsm(h_, 2, &e, nullptr), ADMIN_END_OF_LIST);

  LocalFsmEntry f;
  ASSERT_EQ(HYAdmin_NSFsmSearch(h_, "fs1", &f, nullptr), 0);
  // Worked: the listing's flags are 0x0100; the search ORs in 0x1234 << 16, giving 0x12340100.
  EXPECT_EQ(f.flags, 0x12340100u) << "bytes 322..323 as they stand, in the high half";
  EXPECT_EQ(f.word328, 344u);
  ASSERT_EQ(HYAdmin_NSFsmSearch(h_, "helper", &f, nullptr), 0) << "found whatever its type";
  EXPECT_EQ(f.service_type, 8u);
  // Filled with 0xAB so that a zero port proves the search clears the caller's entry on a miss.
  memset(&f, 0xAB, sizeof f);
  EXPECT_EQ(HYAdmin_NSFsmSearch(h_, "fs", &f, nullptr), ADMIN_NOT_FOUND) << "names match exactly";
  EXPECT_EQ(f.port, 0u) << "zeroed";
}

// A search whose request fails says so (-1, the reason in err): an FSM not
// found is one the list, read to its end, does not hold.
TEST_F(Ns, AFailedSearchIsAFailureNotAnFsmNotFound) {
  // Closing the connection partway makes the search's request fail. The call must report that as
  // -1 with a reason, not as ADMIN_NOT_FOUND, which would mean the whole list was read.
  change_ns([](xrpeer::NsState& ns) {
    xrpeer::NsLocalEntry l;
    l.service = fsm_service("fs1", 6000, true);
    ns.locals = {l};
  });
  change_knob(28, [](xrpeer::CommandKnob& k) { k.close_after = 10; });
  LocalFsmEntry f;
  char err[ADMIN_TEXT_SIZE] = "";
  EXPECT_EQ(HYAdmin_NSFsmSearch(h_, "fs1", &f, err), -1);
  EXPECT_NE(err[0], '\0');
}

// The local walk reads at most its bound of entries (lowered here): a list of
// exactly that many is read to its end (its last entry found), one more is a
// list that does not end.
TEST_F(Ns, ALocalListOfExactlyTheWalksBoundIsReadWhole) {
  // With the walk limited to 4 entries, a list of 1 or 4 ends within the bound and "last" is
  // found. A list of 5 never reaches its end and fails with -1.
  constexpr int kBound = 4;
  admin_local_walk_bound_set_for_tests(kBound);
  struct Case {
    int entries;
    int result;
  } cases[] = {{1, 0}, {kBound, 0}, {kBound + 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    change_ns([&](xrpeer::NsState& ns) {
      ns.locals.assign(size_t(c.entries), xrpeer::NsLocalEntry{});
      // Only the final entry is named "last", so finding it takes reading every entry up to the
      // bound.
      for (int i = 0; i < c.entries; ++i)
        ns.locals[size_t(i)].service = fsm_service(i + 1 == c.entries ? "last" : "fsx", 6000, true);
    });
    LocalFsmEntry f;
    char err[ADMIN_TEXT_SIZE] = "";
    EXPECT_EQ(HYAdmin_NSFsmSearch(h_, "last", &f, err), c.result) << err;
  }
  admin_local_walk_bound_set_for_tests(0);
}

// Priority -1 picks the active fs1 (port 5000). Priority 0 picks the standby on 5001, passing over
// index 1. fs2 has only a standby, so -1 misses it. No fs1 entry has priority -2. An error code
// from the name server gives a negative result.
TEST_F(Ns, LocateFindsTheActiveEntryOrTheOneOfAPriority) {
  FsmEntry e;
  ASSERT_EQ(HYAdmin_NSFsmLocate(h_, "fs1", -1, &e), 0);
  EXPECT_EQ(e.port, 5000u);
  ASSERT_EQ(HYAdmin_NSFsmLocate(h_, "fs1", 0, &e), 0) << "passes over the process entry";
  EXPECT_EQ(e.port, 5001u);
  EXPECT_EQ(e.state, uint32_t(FSM_STATE_INACTIVE));
  EXPECT_EQ(HYAdmin_NSFsmLocate(h_, "fs2", -1, &e), ADMIN_NOT_FOUND) << "only a standby";
  EXPECT_EQ(HYAdmin_NSFsmLocate(h_, "fs1", -2, &e), ADMIN_NOT_FOUND);
  EXPECT_EQ(HYAdmin_NSFsmLocate(h_, "nofs", -1, &e), ADMIN_NOT_FOUND);
  change_knob(36, [](xrpeer::CommandKnob& k) { k.error_code = 5; });
  EXPECT_LT(HYAdmin_NSFsmLocate(h_, "fs1", -1, &e), 0);
}

// When the name server calls the newer entry request unsupported, the library falls back to the
// older form, sent exactly once here.
TEST_F(Ns, OlderEntryFormsAreUsedWhenTheNewerIsUnknown) {
  change_knob(36, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  FsmEntry e;
  ASSERT_EQ(HYAdmin_NSListFsm(h_, 0, &e, nullptr), 0);
  EXPECT_STREQ(e.name, "fs1");
  EXPECT_EQ(ns_count(131), 1u);
}

// With the name server silent, the request must fail with the timeout text in under 3 seconds.
// Afterwards, a connect to the same host reuses the same handle, and its new socket lists
// normally.
TEST_F(Ns, ASilentNameServerFailsTheRequestWithinTheTimeOut) {
  change_knob(36, [](xrpeer::CommandKnob& k) { k.silent = true; });
  FsmEntry e;
  char err[256] = "";
  auto start = std::chrono::steady_clock::now();
  int rc = HYAdmin_NSListFsm(h_, 0, &e, err);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_LT(rc, 0);
  EXPECT_STREQ(err, "Timeout communicating with Name Server");
  EXPECT_LT(ms, 3000);
  change_knob(36, [](xrpeer::CommandKnob& k) { k.silent = false; });
  // The connection was given up; a connect makes a new one.
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", nullptr), h_);
  EXPECT_EQ(HYAdmin_NSListFsm(h_, 0, &e, err), 0) << err;
}

// A 2048-byte reply is refused and the socket dropped, so the second call fails at once too. Only
// NSConnect restores a working socket on the same handle.
TEST_F(Ns, AReplyThatDoesNotFitIsRefusedAndTheSocketDropped) {
  change_knob(36, [](xrpeer::CommandKnob& k) { k.oversize = 2048; });
  FsmEntry e;
  EXPECT_LT(HYAdmin_NSListFsm(h_, 0, &e, nullptr), 0);
  EXPECT_LT(HYAdmin_NSListFsm(h_, 0, &e, nullptr), 0) << "no socket until the next connect";
  change_knob(36, [](xrpeer::CommandKnob& k) { k.oversize = 0; });
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", nullptr), h_);
  EXPECT_EQ(HYAdmin_NSListFsm(h_, 0, &e, nullptr), 0);
}

// ---- disks ----

class NsDisks : public Ns {
 protected:
  // Three disks whose fields each carry a distinct value, so every mapping below is visible. The
  // list generation is 5.
  void SetUp() override {
    Ns::SetUp();
    change_ns([](xrpeer::NsState& ns) {
      for (int i = 0; i < 3; ++i) {
        xrpeer::NsDisk d;
        d.label = "CvfsDisk" + std::to_string(i);
        d.s2 = "serial" + std::to_string(i);
        d.device_path = "\\\\.\\PhysicalDrive" + std::to_string(i);
        d.raw_device = "raw" + std::to_string(i);
        d.s5 = "s5";
        d.s6 = "s6";
        d.s7 = "inquiry";
        d.s8 = "controller";
        d.sectors = 1000000 + i;
        d.sector_size = 512;
        d.path_flags = 0x4;
        d.w4 = 4;
        d.w8 = 8;
        d.w24 = 24;
        d.w28 = 28;
        d.b32 = 32;
        d.b33 = 33;
        d.b34 = 34;
        ns.disks.disks.push_back(d);
      }
      ns.disks.generation = 5;
    });
  }
};

// Mapping as checked: s7 goes to text768, s8 to text1024 and s2 (serial) to text1280. w28 goes to
// word1556 and w24 to word1560, swapped from their names.
TEST_F(NsDisks, PagesOfTheDiskListAndTheirMapping) {
  DiskInfo out[2];
  int got = -1;
  int generation = 0;
  char err[256];
  ASSERT_EQ(HYAdmin_NSGetDisks(h_, 0, 2, out, &got, &generation, err), 0) << err;
  EXPECT_EQ(got, 2);
  EXPECT_EQ(generation, 5);
  EXPECT_STREQ(out[0].label, "CvfsDisk0");
  EXPECT_STREQ(out[0].device, "\\\\.\\PhysicalDrive0");
  EXPECT_STREQ(out[0].raw_device, "raw0");
  EXPECT_STREQ(out[0].text768, "inquiry");
  EXPECT_STREQ(out[0].text1024, "controller");
  EXPECT_STREQ(out[0].text1280, "serial0");
  EXPECT_EQ(out[1].sectors, 1000001u);
  EXPECT_EQ(out[0].word1544, 4u);
  EXPECT_EQ(out[0].sector_size, 512u);
  EXPECT_EQ(out[0].word1552, 8u);
  EXPECT_EQ(out[0].word1556, 28u);
  EXPECT_EQ(out[0].word1560, 24u);
  EXPECT_EQ(out[0].byte1564, 32u);
  EXPECT_EQ(out[0].byte1568, 33u);
  EXPECT_EQ(out[0].path_flags, 4u);

  // A page from index 2 with room for 2 returns the one remaining disk, and the unused second
  // record is cleared. Index 3 is past the last disk.
  ASSERT_EQ(HYAdmin_NSGetDisks(h_, 2, 2, out, &got, &generation, err), 0);
  EXPECT_EQ(got, 1);
  EXPECT_STREQ(out[0].label, "CvfsDisk2");
  EXPECT_EQ(out[1].label[0], '\0') << "the caller's records are zeroed first";
  EXPECT_EQ(HYAdmin_NSGetDisks(h_, 3, 2, out, &got, &generation, err), ADMIN_END_OF_LIST);

  DiskInfo one;
  ASSERT_EQ(HYAdmin_NSGetDisk(h_, 1, &one, err), 0);
  EXPECT_STREQ(one.label, "CvfsDisk1");
}

TEST_F(NsDisks, AGenerationChangeBetweenPagesSaysStartAgain) {
  change_ns([](xrpeer::NsState& ns) { ns.disks.bump_after_pages = 1; });
  DiskInfo out[2];
  int got = 0;
  int generation = 0;
  ASSERT_EQ(HYAdmin_NSGetDisks(h_, 0, 2, out, &got, &generation, nullptr), 0);
  EXPECT_EQ(HYAdmin_NSGetDisks(h_, 2, 2, out, &got, &generation, nullptr), ADMIN_LIST_CHANGED);
  EXPECT_EQ(generation, 6);
  ASSERT_EQ(HYAdmin_NSGetDisks(h_, 0, 2, out, &got, &generation, nullptr), 0);
}

// A null count pointer, a zero count and an out-of-range handle each give -1 before the disk
// request is ever sent.
TEST_F(NsDisks, BadArgumentsSendNothing) {
  DiskInfo out[1];
  int got = 0;
  EXPECT_EQ(HYAdmin_NSGetDisks(h_, 0, 1, out, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(HYAdmin_NSGetDisks(h_, 0, 0, out, &got, nullptr, nullptr), -1);
  EXPECT_EQ(HYAdmin_NSGetDisks(25, 0, 1, out, &got, nullptr, nullptr), -1);
  EXPECT_EQ(ns_count(2062), 0u);
}

TEST_F(NsDisks, AMalformedPageFailsAndLeavesNoWorkingBuffer) {
  change_ns([](xrpeer::NsState& ns) { ns.disks.fault = xrpeer::DiskFault::LengthPastEnd; });
  DiskInfo out[3];
  int got = 0;
  EXPECT_EQ(HYAdmin_NSGetDisks(h_, 0, 3, out, &got, nullptr, nullptr), -1);
}

// A refresh is the disk request at index 0 with the refresh bit set and no entries asked for. A
// handle that is not a name-server connection gives -1.
TEST_F(NsDisks, RefreshAsksWithTheRefreshBit) {
  EXPECT_EQ(HYAdmin_NSRefreshDisks(h_), 0);
  EXPECT_TRUE(peer().journal().has(xrpeer::Channel::NameServer, 2062,
                                    "disks index=0 refresh=1 max=0"));
  EXPECT_EQ(HYAdmin_NSRefreshDisks(h_ == 0 ? 1 : 0), -1);
}

// ---- proxy connections ----

TEST_F(Ns, ProxyConnectionsAreCollectedAndMapped) {
  // Preset to a non-null value so the empty case proves the call writes null and returns 0.
  ProxyConnection* list = reinterpret_cast<ProxyConnection*>(1);
  EXPECT_EQ(HYAdmin_NSGetProxyConnections(h_, &list), 0);
  EXPECT_EQ(list, nullptr);

  change_ns([](xrpeer::NsState& ns) {
    for (int i = 0; i < 2; ++i) {
      xrpeer::NsProxyConn p;
      // Byte b of entry i is b + i, so list[0].words[0] is bytes 0,1,2,3, which read little-endian
      // give 0x03020100.
      for (int b = 0; b < 16; ++b) p.words[b] = uint8_t(b + i);
      p.address = i ? xrpeer::ns_loopback_v6() : xrpeer::ns_loopback_v4();
      p.word344 = uint16_t(344 + i);
      p.word348 = 348;
      p.value360 = 360;
      p.value368 = 0x3680000000000368ull;
      p.name = "proxy" + std::to_string(i);
      ns.proxies.push_back(p);
    }
    ns.proxy_change_at = 1;
  });
  int n = HYAdmin_NSGetProxyConnections(h_, &list);
  ASSERT_EQ(n, 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].words[0], 0x03020100u) << "the words as they stand";
  EXPECT_EQ(memcmp(list[1].address, kLoopV6, 16), 0);
  EXPECT_EQ(list[1].word32, 345u);
  EXPECT_EQ(list[0].word36, 348u);
  EXPECT_EQ(list[0].value40, 360u);
  EXPECT_EQ(list[0].value48, 0x3680000000000368ull);
  EXPECT_STREQ(list[1].name, "proxy1");
  EXPECT_EQ(list[1].name_end, 0);
  HYAdmin_NSFreeProxyConnections(list);
  // Freeing null must be accepted.
  HYAdmin_NSFreeProxyConnections(nullptr);
  EXPECT_GE(ns_count(30), 4u) << "the change made the walk start again";

  // On a wrong-type handle the call fails with -1 and still resets list to null.
  EXPECT_EQ(HYAdmin_NSGetProxyConnections(h_ == 0 ? 1 : 0, &list), -1);
  EXPECT_EQ(list, nullptr);
}

// Every proxy reply carries status 8; the walk then never completes, and the call gives -1 and no
// list.
TEST_F(Ns, ProxyConnectionsThatKeepChangingEndInAFailure) {
  change_ns([](xrpeer::NsState& ns) {
    ns.proxies.resize(1);
    ns.proxies[0].name = "p";
  });
  change_knob(30, [](xrpeer::CommandKnob& k) { k.status = 8; });
  ProxyConnection* list = nullptr;
  EXPECT_EQ(HYAdmin_NSGetProxyConnections(h_, &list), -1);
  EXPECT_EQ(list, nullptr);
}

// Types 0..9 map to their names, and anything else maps to "Unknown". The buffer is prefilled with
// 'x' so the test can see the name padded with zeros to byte 255. The call returns its out
// pointer, or null when out is null.
TEST(NsTypeName, NamesOfEveryType) {
  const char* names[] = {"Empty",  "FSM",        "FSD",        "DMIG",    "xrmkfs",
                         "xrfsck", "xrupdatefs", "hymetadump", "process", "daemon"};
  char out[256];
  for (int t = 0; t < 10; ++t) {
    memset(out, 'x', sizeof out);
    EXPECT_EQ(HYAdmin_NSTypeName(t, out), out);
    EXPECT_STREQ(out, names[t]);
    EXPECT_EQ(out[255], '\0') << "padded with zero bytes";
  }
  EXPECT_STREQ(HYAdmin_NSTypeName(12, out), "Unknown");
  EXPECT_STREQ(HYAdmin_NSTypeName(-1, out), "Unknown");
  EXPECT_EQ(HYAdmin_NSTypeName(3, nullptr), nullptr);
}

// Unlike NSListLocalFsm, the entry reader maps index 1, the type-8 process, without checking its
// type. Index 9 is past the end.
TEST_F(Ns, TheUnexportedEntryReaderTakesTheBlockAsItStands) {
  LocalFsmEntry e;
  ASSERT_EQ(admin_ns_read_entry(h_, 1, &e, nullptr), 0);
  EXPECT_EQ(e.service_type, 8u);
  EXPECT_STREQ(e.name, "mover");
  EXPECT_EQ(admin_ns_read_entry(h_, 9, &e, nullptr), ADMIN_END_OF_LIST);
}

}  // namespace
}  // namespace hy_test
