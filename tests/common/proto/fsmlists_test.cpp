// The FSM's client list and proxy-server list against the stand-in FSM: rows
// in use, both request forms, table ends, failures half way, lists that never
// end or keep changing, the sorted proxy list; and the adapter helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/adapters.h"
#include "common/base/alloc.h"
#include "common/proto/fsmreq.h"
#include "fsm_env.h"
#include "standins/cluster/wire.h"
#include "winsim/status.h"

using fsm_test::FsmTest;
using fsm_test::reply_frame;
using fsm_test::ScriptedFsm;
namespace w = xrpeer::wire;

namespace {

// Builds the 16-byte IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the four IPv4
// bytes. For example, v4(10, 0, 0, 1) ends in ff ff 0a 00 00 01. Client and proxy addresses are
// compared against this form.
std::array<uint8_t, 16> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// Sets only the table position, flags and id. Every other field keeps FsmClientData's defaults.
// The row value is the ordinal the FSM reports the client under.
xrpeer::FsmClientData client(int row, uint32_t flags, uint64_t id) {
  xrpeer::FsmClientData c;
  c.row = row;
  c.flags = flags;
  c.id = id;
  return c;
}

// Adds a teardown that clears the list bounds. Without it, a test that shrinks them with
// fsm_list_bounds_set_for_tests would cut the lists of whichever test runs next.
class FsmListTest : public FsmTest {
 protected:
  // Resets the bounds before the base teardown runs, so they are cleared while the fixture still
  // holds its FSM.
  void TearDown() override {
    fsm_list_bounds_set_for_tests(0, 0);
    FsmTest::TearDown();
  }
  // Replaces the whole client table of the test FSM with these rows. Any rows set earlier are
  // dropped.
  void set_clients(std::vector<xrpeer::FsmClientData> rows) {
    fsm().update([&](xrpeer::FsmData& d) { d.clients = rows; });
  }
};

// ---- who ----

TEST_F(FsmListTest, RowsInUseWithTheirOrdinalsAndExactFields) {
  // Gives every field of row 3 a distinct value, so a field decoded from the wrong offset or width
  // fails one of the checks below.
  xrpeer::FsmClientData full = client(3, 0x40001, 0x0102030405060708ull);
  full.type = 3;
  full.cpus = 8;
  full.word16 = 0x16;
  full.uptime = 3600;
  full.local = v4(10, 0, 0, 1);
  full.remote = v4(10, 0, 0, 2);
  full.ident[0] = 0xfe;
  full.rate = 80;
  full.word84 = 0xDEAD;
  full.last_test = 88;
  full.build = "build text";
  full.reconnect_time = 1120;
  full.reconnect_count = 4;
  set_clients({client(0, 0x20000, 1), full, client(7, 0x2, 7)});
  // Returns a socket that has already been through the admin tap. The list requests are sent on
  // it.
  int s = tapped();
  fsm_client_t* list = nullptr;
  int count = -1;
  char err[128] = "";
  // Caps 0x1 selects the newer 'who' request, one request per ordinal. err is printed only if the
  // call fails.
  ASSERT_EQ(FsmWho(s, 0x1, &list, &count, err, sizeof err), 0) << err;
  ASSERT_EQ(count, 3);
  // Row 0 counts although neither in-use bit is set; rows 1, 2, 4..6 do not.
  EXPECT_EQ(list[0].ordinal, 0u);
  EXPECT_EQ(list[1].ordinal, 3u);
  EXPECT_EQ(list[2].ordinal, 7u);
  EXPECT_EQ(sent(FSM_ADMIN_WHO), 9u);  // ordinals 0..8, 8 ends the table
  const fsm_client_t& c = list[1];
  EXPECT_EQ(c.flags, 0x40001u);
  EXPECT_EQ(c.type, 3u);
  EXPECT_EQ(c.cpus, 8u);
  EXPECT_EQ(c.word16, 0x16u);
  EXPECT_EQ(c.uptime, 3600u);
  // The 64-bit id arrives whole and in order, so 0x0102030405060708 shows that neither half is
  // swapped.
  EXPECT_EQ(c.hashed_id, 0x0102030405060708ull);
  EXPECT_EQ(0, memcmp(c.local_addr, v4(10, 0, 0, 1).data(), 16));
  EXPECT_EQ(0, memcmp(c.remote_addr, v4(10, 0, 0, 2).data(), 16));
  EXPECT_EQ(c.ident_addr[0], 0xfe);
  EXPECT_EQ(c.io_test_rate, 80u);
  // word84 was set to 0xDEAD, yet unfilled stays zero: that word is not copied into the caller's
  // record.
  EXPECT_EQ(c.unfilled, 0u);
  EXPECT_EQ(c.io_test_last, 88u);
  EXPECT_STREQ(c.build, "build text");
  EXPECT_EQ(c.reconnect_time, 1120u);
  EXPECT_EQ(c.reconnect_count, 4u);
  // FsmWho allocates the array and the caller releases it with free().
  free(list);

  // A null list: the count alone.
  count = 0;
  // With a null list pointer, the table is still walked and only the count of rows in use comes
  // back.
  ASSERT_EQ(FsmWho(s, 0x1, nullptr, &count, err, sizeof err), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(FsmListTest, ManyClientsGrowTheArray) {
  std::vector<xrpeer::FsmClientData> rows;
  for (int i = 0; i < 45; ++i) rows.push_back(client(i, 0x1, uint64_t(i)));
  set_clients(rows);
  int s = tapped();
  // Runs both request forms, 0x1 for the newer one and 0x0 for the older one. Both must give the
  // same ordinals and ids in table order.
  for (uint32_t caps : {0x1u, 0x0u}) {
    fsm_client_t* list = nullptr;
    int count = 0;
    char err[128];
    ASSERT_EQ(FsmWho(s, caps, &list, &count, err, sizeof err), 0) << err;
    ASSERT_EQ(count, 45);
    for (int i = 0; i < 45; ++i) {
      EXPECT_EQ(list[i].ordinal, uint32_t(i));
      EXPECT_EQ(list[i].hashed_id, uint64_t(i));
    }
    free(list);
  }
}

TEST_F(FsmListTest, OlderFormConvertsTheIpv4Address) {
  xrpeer::FsmClientData a = client(0, 0x1, 10);
  a.type = 5;
  a.cpus = 2;
  a.remote = v4(192, 168, 1, 9);
  xrpeer::FsmClientData b = client(2, 0x1, 20);  // no IPv4 address
  b.build = "not carried";
  set_clients({a, b});
  int s = tapped();

  fsm_client_v1_t* rows = nullptr;
  int n = 0;
  char err[128];
  ASSERT_EQ(FsmWhoV1(s, &rows, &n, err, sizeof err), 0) << err;
  ASSERT_EQ(n, 2);
  EXPECT_EQ(rows[1].ordinal, 2u);
  const uint8_t ip[4] = {192, 168, 1, 9};
  EXPECT_EQ(0, memcmp(rows[0].ipv4, ip, 4));
  free(rows);

  fsm_client_t* list = nullptr;
  int count = 0;
  // Caps 0x6 lacks the 0x1 bit, so FsmWho sends only the older request and widens its records. The
  // IPv4 address returns in mapped form, while the local address and build, which the older form
  // does not carry, come back zero and empty.
  ASSERT_EQ(FsmWho(s, 0x6, &list, &count, err, sizeof err), 0) << err;
  EXPECT_EQ(sent(FSM_ADMIN_WHO), 0u);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].type, 5u);
  EXPECT_EQ(list[0].cpus, 2u);
  EXPECT_EQ(list[0].hashed_id, 10u);
  EXPECT_EQ(0, memcmp(list[0].remote_addr, v4(192, 168, 1, 9).data(), 16));
  const uint8_t zero[16] = {};
  EXPECT_EQ(0, memcmp(list[0].local_addr, zero, 16));
  EXPECT_EQ(0, memcmp(list[1].remote_addr, zero, 16));
  EXPECT_STREQ(list[1].build, "");
  free(list);
}

TEST_F(FsmListTest, FailureHalfWayReturnsNothing) {
  // A scripted FSM that answers rows 0..2 and fails row 3 with code 5.
  ScriptedFsm fake([](const std::vector<uint8_t>& req) {
    // The ordinal is the big-endian word at byte 24 of the request. Byte 9 is the request code,
    // which the reply echoes.
    uint32_t ordinal = w::get_be32(req.data(), 24);
    if (ordinal == 3) return reply_frame(req[9], {}, 0xFF, 5);
    // Code 22 is the newer request, whose rows are 1132 bytes; the older form gets 36-byte rows.
    std::vector<uint8_t> body(req[9] == 22 ? 1132 : 36, 0);
    w::put_be32(body.data(), 4, 0x1);
    return reply_frame(req[9], body);
  });
  int error = 0;
  int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  ASSERT_GE(s, 0);
  // Presets list to a non-null pointer and count to 99. This shows that a failure clears both
  // instead of leaving them as they were.
  fsm_client_t* list = reinterpret_cast<fsm_client_t*>(0x1);
  int count = 99;
  char err[128];
  EXPECT_EQ(FsmWho(s, 0x1, &list, &count, err, sizeof err), 5);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  // The newer form's text starts with the FSM's code and ends by naming the 'who' request. The
  // older form's text, checked below, has wording of its own.
  EXPECT_EQ(std::string(err).rfind("Fsm returned error 5 (", 0), 0u) << err;
  EXPECT_NE(std::string(err).find(") for 'who' request."), std::string::npos) << err;

  EXPECT_EQ(FsmWho(s, 0x0, &list, &count, err, sizeof err), 5);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(std::string(err).rfind("Fsm 'who' (V1) returned error 5 - ", 0), 0u) << err;

  // The text is bounded by the caller's size.
  char small[10];
  memset(small, 'x', sizeof small);
  // A size of 6 leaves room for five characters and a terminator, "Fsm r". small[6] still holding
  // 'x' shows nothing is written past the size given.
  EXPECT_EQ(FsmWho(s, 0x1, &list, &count, small, 6), 5);
  EXPECT_STREQ(small, "Fsm r");
  EXPECT_EQ(small[6], 'x');
  close(s);
}

TEST_F(FsmListTest, ShortRowsAreAProtocolError) {
  ScriptedFsm fake([](const std::vector<uint8_t>& req) {
    return reply_frame(req[9], std::vector<uint8_t>(100, 0));  // a 'who' row is 1132 bytes
  });
  int error = 0;
  int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  fsm_client_t* list = nullptr;
  int count = 0;
  char err[128];
  // A row shorter than the record is rejected as W_EINVAL and no list is handed back.
  EXPECT_EQ(FsmWho(s, 0x1, &list, &count, err, sizeof err), W_EINVAL);
  EXPECT_EQ(list, nullptr);
  close(s);
}

TEST_F(FsmListTest, AClientTableThatNeverEndsIsCut) {
  // Allows at most 50 client rows. The second number bounds restarts, which only the proxy list
  // uses.
  fsm_list_bounds_set_for_tests(50, 5);
  // who_endless makes the FSM answer every ordinal with a row, so the table never reaches its end.
  fsm().update([](xrpeer::FsmData& d) { d.who_endless = true; });
  int s = tapped();
  fsm_client_t* list = nullptr;
  int count = 0;
  char err[128];
  EXPECT_EQ(FsmWho(s, 0x1, &list, &count, err, sizeof err), W_ERANGE);
  EXPECT_EQ(list, nullptr);
  EXPECT_STREQ(err, "FsmWho failed - client list does not end");
  // The bound's rows, then the one request that tells a table of exactly
  // that many from one that goes on.
  EXPECT_EQ(sent(FSM_ADMIN_WHO), 51u);
  // The older form obeys the same bound: 50 rows plus the one request that tells the two cases
  // apart, 51 in all.
  EXPECT_EQ(FsmWho(s, 0x0, &list, &count, err, sizeof err), W_ERANGE);
  EXPECT_EQ(sent(FSM_ADMIN_WHO_V1), 51u);
}

TEST_F(FsmListTest, OneClient) {
  set_clients({client(0, 0x1, 100), client(2, 0x2, 102)});
  int s = tapped();
  fsm_client_t rec;
  char err[128];
  // With caps 0x1, a single client is asked for by ordinal directly.
  ASSERT_EQ(FsmOneWho(s, 0x1, 2, &rec, err, sizeof err), 0) << err;
  EXPECT_EQ(rec.ordinal, 2u);
  EXPECT_EQ(rec.hashed_id, 102u);
  // Ordinal 1 lies between rows 0 and 2 but is not in use. It gives code 2 and the no-such-client
  // text.
  EXPECT_EQ(FsmOneWho(s, 0x1, 1, &rec, err, sizeof err), 2);
  EXPECT_STREQ(err, "Fsm 'who' request returned no such client (FsmOneWho).");
  // Ordinal 5 lies past the table's last row. It also gives code 2, but with the text carrying the
  // FSM's code.
  int code = FsmOneWho(s, 0x1, 5, &rec, err, sizeof err);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(std::string(err).rfind("FSM returned error 2 (", 0), 0u) << err;

  // Older form: through the whole list.
  ASSERT_EQ(FsmOneWho(s, 0x0, 0, &rec, err, sizeof err), 0) << err;
  EXPECT_EQ(rec.hashed_id, 100u);
  // In the older form, an ordinal missing from the walked list gives 2 and a text of its own.
  EXPECT_EQ(FsmOneWho(s, 0x0, 1, &rec, err, sizeof err), 2);
  EXPECT_STREQ(err, "FsmOneWho failed - no such client");
}

TEST_F(FsmListTest, NoWorkingBuffer) {
  set_clients({client(0, 0x1, 1)});
  int s = tapped();
  fsm_client_t* list = nullptr;
  int count = 5;
  char err[128];
  // Makes the next allocation fail, before anything is sent. The result is FSM_LIST_NO_MEMORY, a
  // null list and a count reset to 0.
  alloc_fail_next_for_test(1);
  EXPECT_EQ(FsmWho(s, 0x1, &list, &count, err, sizeof err), FSM_LIST_NO_MEMORY);
  EXPECT_STREQ(err, "FsmWho failed - out of memory");
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  alloc_fail_next_for_test(1);
  EXPECT_EQ(FsmWho(s, 0x0, &list, &count, err, sizeof err), FSM_LIST_NO_MEMORY);
  EXPECT_STREQ(err, "Fsm 'who' (V1) failed - out of memory");
  list_t proxies;
  alloc_fail_next_for_test(1);
  // The proxy list reports the same allocation failure as -1.
  EXPECT_EQ(FsmGetProxyServers(s, &proxies), -1);
  alloc_fail_next_for_test(0);
  // Nothing was sent.
  EXPECT_EQ(sent(FSM_ADMIN_WHO) + sent(FSM_ADMIN_WHO_V1) + sent(FSM_ADMIN_PROXY_SERVERS), 0u);
}

// ---- proxy servers ----

xrpeer::FsmProxyServerData proxy(uint8_t id_last, uint8_t addr_last, uint32_t v0 = 0) {
  // Builds a proxy entry whose id differs only in its last byte, at 127.0.0.addr_last. Its ten
  // values run v0 to v0+9, so each decoded field shows which word it came from.
  xrpeer::FsmProxyServerData p;
  p.id[15] = id_last;
  p.addr = v4(127, 0, 0, addr_last);
  for (int i = 0; i < 10; ++i) p.value[i] = v0 + uint32_t(i);
  return p;
}

// Collects the list's objects in link order so tests can index them.
std::vector<fsm_proxy_server_t*> nodes(const list_t& list) {
  std::vector<fsm_proxy_server_t*> out;
  for (list_node_t* n = list.first; n; n = n->next)
    out.push_back(static_cast<fsm_proxy_server_t*>(n->object));
  return out;
}

TEST_F(FsmListTest, ProxyServersSortedByIdWithTheirValues) {
  fsm().update([](xrpeer::FsmData& d) {
    // Ids ...03, ...01, ...02, and a second ...01 after them.
    d.proxies = {proxy(3, 30, 300), proxy(1, 10, 100), proxy(2, 20, 200), proxy(1, 11, 110)};
  });
  int s = tapped();
  list_t list;
  // Pages through the FSM's table and inserts each entry into the list in id order.
  ASSERT_EQ(FsmGetProxyServers(s, &list), 0);
  auto got = nodes(list);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->id[15], 1);
  EXPECT_EQ(got[0]->address[15], 10);  // equal ids keep their arrival order
  EXPECT_EQ(got[1]->id[15], 1);
  EXPECT_EQ(got[1]->address[15], 11);
  EXPECT_EQ(got[2]->id[15], 2);
  EXPECT_EQ(got[3]->id[15], 3);
  const fsm_proxy_server_t* p = got[3];
  // The ten values land at fixed places. Values 0 to 2 go to v40 through v48, then a zero reserved
  // word, then values 3 to 5 in v52 through v60. Value 6 is dropped and values 7 to 9 go to v68
  // through v76.
  EXPECT_EQ(p->v40, 300u);
  EXPECT_EQ(p->v44, 301u);
  EXPECT_EQ(p->v48, 302u);
  EXPECT_EQ(p->reserved1, 0u);
  EXPECT_EQ(p->v52, 303u);
  EXPECT_EQ(p->v56, 304u);
  EXPECT_EQ(p->v60, 305u);
  EXPECT_EQ(p->v68, 307u);  // the word at P+64 is not taken
  EXPECT_EQ(p->v72, 308u);
  EXPECT_EQ(p->v76, 309u);
  // Each entry is linked through a node inside it, whose object points back at the entry.
  EXPECT_EQ(p->node.object, p);
  // Frees every entry and leaves the list empty.
  proxy_server_list_free(&list);
  EXPECT_EQ(list.first, nullptr);
  // The first request carries cursor 0 and generation 0, then the
  // generation learned.
  auto k = keys(FSM_ADMIN_PROXY_SERVERS);
  // Four entries take five requests: the fifth request finds the end of the table.
  ASSERT_EQ(k.size(), 5u);
  EXPECT_EQ(k[0], "fs1 0 0");
  EXPECT_EQ(k[1], "fs1 1 1");
  EXPECT_EQ(k[4], "fs1 4 1");
}

// The cost of a read grows with the list, not with its square: proxy-server
// ids compared per entry stay few however long the list (once each when
// they come in order, as the FSM hands its table out; a log factor when they
// do not), and the client array is reallocated a number of times that grows
// with the log of its length. Counted at two sizes ten times apart.
TEST_F(FsmListTest, ListReadsCostLinearInTheirLength) {
  // Builds n proxies with 16-bit ids 1..n, ascending or descending, with the high byte in id[14]
  // and the low byte in id[15]. For example, 2000 is stored as 7 and 208. Returns the id
  // comparisons per entry.
  auto proxy_compares = [&](int n, bool descending) {
    fsm().update([&](xrpeer::FsmData& d) {
      d.proxies.clear();
      for (int i = 0; i < n; ++i) {
        const int k = descending ? n - i : i + 1;
        xrpeer::FsmProxyServerData p = proxy(uint8_t(k), 1);
        p.id[14] = uint8_t(k >> 8);
        d.proxies.push_back(p);
      }
    });
    // The counter runs across reads, so only the difference over this read is counted.
    const uint64_t before = fsm_list_counts_for_tests().id_compares;
    list_t list;
    EXPECT_EQ(FsmGetProxyServers(tapped(), &list), 0);
    const auto got = nodes(list);
    EXPECT_EQ(got.size(), size_t(n));
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_LT(got[i - 1]->id[14] * 256 + got[i - 1]->id[15], got[i]->id[14] * 256 + got[i]->id[15]);
    proxy_server_list_free(&list);
    return double(fsm_list_counts_for_tests().id_compares - before) / n;
  };
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "ids descending" : "ids ascending");
    const double small = proxy_compares(200, descending), large = proxy_compares(2000, descending);
    if (!descending) {
      EXPECT_LE(large, 1.0) << "comparisons per entry";
    }
    // Ten times more entries must cost less than twice as much per entry. Insertion in quadratic
    // time would cost about n/2 per entry, so 100 at 200 entries and 1000 at 2000, ten times as
    // much.
    EXPECT_LT(large, 2 * small) << "comparisons per entry: " << small << " then " << large;
  }

  // Counts the reallocations of the client array when reading n rows with the newer form.
  auto reallocations = [&](int n) {
    std::vector<xrpeer::FsmClientData> rows;
    for (int i = 0; i < n; ++i) rows.push_back(client(i, 0x1, uint64_t(i)));
    set_clients(rows);
    const uint64_t before = fsm_list_counts_for_tests().reallocations;
    fsm_client_t* list = nullptr;
    int count = 0;
    char err[128] = "";
    EXPECT_EQ(FsmWho(tapped(), 0x1, &list, &count, err, sizeof err), 0) << err;
    EXPECT_EQ(count, n);
    free(list);
    return fsm_list_counts_for_tests().reallocations - before;
  };
  const uint64_t small = reallocations(200), large = reallocations(2000);
  // Growth by a constant factor adds about log2(10), roughly 3.3, reallocations for ten times the
  // rows, which fits within 4. Growth by a fixed step would need ten times as many.
  EXPECT_LE(large, small + 4) << "reallocations: " << small << " then " << large;
}

TEST_F(FsmListTest, AListChangingBetweenPagesStartsOver) {
  fsm().update([](xrpeer::FsmData& d) {
    d.proxies = {proxy(1, 1), proxy(2, 2), proxy(3, 3)};
    // Sets generation 7. proxy_change_after 2 makes the table change after two pages, so the
    // following reply reports generation 8.
    d.proxy_generation = 7;
    d.proxy_change_after = 2;
  });
  int s = tapped();
  list_t list;
  ASSERT_EQ(FsmGetProxyServers(s, &list), 0);
  EXPECT_EQ(nodes(list).size(), 3u);
  proxy_server_list_free(&list);
  auto k = keys(FSM_ADMIN_PROXY_SERVERS);
  // The first request learns generation 7. The reply to cursor 2 reports the change, so the read
  // starts over at cursor 0 with generation 8 and reads to cursor 3, the end. Entries from the
  // first pass are not kept, so three remain.
  std::vector<std::string> want = {"fs1 0 0", "fs1 1 7", "fs1 2 7",  // changed here
                                   "fs1 0 8", "fs1 1 8", "fs1 2 8", "fs1 3 8"};
  EXPECT_EQ(k, want);
}

TEST_F(FsmListTest, ProxyListsThatNeverEndOrKeepChangingAreCut) {
  // Allows at most 40 pages and 3 restarts, which makes four starts in all.
  fsm_list_bounds_set_for_tests(40, 3);
  fsm().update([](xrpeer::FsmData& d) {
    d.proxies = {proxy(1, 1)};
    // proxy_endless keeps the FSM answering with rows past the last entry.
    d.proxy_endless = true;
  });
  int s = tapped();
  list_t list;
  EXPECT_EQ(FsmGetProxyServers(s, &list), W_ERANGE);
  EXPECT_EQ(list.first, nullptr);
  // 40 pages plus the one request that tells a table of exactly 40 from one that goes on.
  EXPECT_EQ(sent(FSM_ADMIN_PROXY_SERVERS), 41u);

  // Every reply says "changed".
  ScriptedFsm fake([](const std::vector<uint8_t>& req) {
    std::vector<uint8_t> body(80, 0);
    w::put_be32(body.data(), 4, 9);
    if (w::get_be32(req.data(), 24) == 0) {  // the first row is real
      w::put_be32(body.data(), 0, 1);
      body[24 + 15] = 1;
    }
    return reply_frame(25, body);
  });
  int error = 0;
  int f = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  // After four starts, the three restarts the bound allows are used up. The read gives up with
  // W_EAGAIN and empties the list.
  EXPECT_EQ(FsmGetProxyServers(f, &list), W_EAGAIN);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(fake.requests(), 8);  // 4 starts of two requests each
  close(f);
}

TEST_F(FsmListTest, ProxyFailureEmptiesTheList) {
  ScriptedFsm fake([](const std::vector<uint8_t>& req) {
    // The cursor is the big-endian word at byte 24 of the request.
    uint32_t cursor = w::get_be32(req.data(), 24);
    if (cursor == 2) return reply_frame(25, {}, 0xFF, 13);
    std::vector<uint8_t> body(80, 0);
    // Each reply puts cursor + 1 in its first word and sets the id's last byte to the cursor, so
    // entries from cursors 0 and 1 are read before the failure.
    w::put_be32(body.data(), 0, cursor + 1);
    w::put_be32(body.data(), 4, 1);
    body[8 + 15] = uint8_t(cursor);
    body[24 + 15] = 1;
    return reply_frame(25, body);
  });
  int error = 0;
  int f = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  list_t list;
  // The FSM's code 13 is returned, and the two entries already read are discarded.
  EXPECT_EQ(FsmGetProxyServers(f, &list), 13);
  EXPECT_EQ(list.first, nullptr);
  close(f);

  // Unsupported (an FSM without the proxy list) is its code, the list empty.
  fsm().update([](xrpeer::FsmData& d) { d.capabilities = 0x1; });
  int s = tapped();
  // An unsupported proxy request returns code 1, the same code an unsupported stat request gives.
  EXPECT_EQ(FsmGetProxyServers(s, &list), 1);
  EXPECT_EQ(list.first, nullptr);
}

// ---- adapters ----

TEST(FsmDashedId, PairsAreDashed) {
  char out[32];
  // Fills out with 'x' so the check below shows every byte after the text, up to byte 32, is
  // zeroed.
  memset(out, 'x', sizeof out);
  // The first five pairs get dashes and the rest is copied as one run, giving
  // "01-23-45-67-89-abcdef".
  format_dashed_id("0123456789abcdef", out);
  EXPECT_STREQ(out, "01-23-45-67-89-abcdef");
  for (size_t i = strlen(out); i < 32; ++i) EXPECT_EQ(out[i], 0);
  // A 12-character id yields six dashed pairs.
  char id[16] = "001122334455";
  format_dashed_id(id, out);
  EXPECT_STREQ(out, "00-11-22-33-44-55");
}

// Reports either no adapters or one adapter that is up, named eth0, with a hardware address and
// the IPv4 address 10.0.0.5.
class OneAdapter : public AdapterSource {
 public:
  explicit OneAdapter(bool present) : present_(present) {}
  int adapters(std::vector<adapter_source_entry_t>* out) override {
    out->clear();
    if (!present_) return 0;
    adapter_source_entry_t e;
    e.name = "eth0";
    e.description = "test card";
    e.oper_status = ADAPTER_OPER_UP;
    e.hwaddr = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    adapter_source_addr_t a{};
    a.family = AF_INET;
    a.bytes[0] = 10;
    a.bytes[3] = 5;
    e.addrs.push_back(a);
    out->push_back(e);
    return 0;
  }
  int64_t permanent_mac(const char*) override { return -1; }

 private:
  bool present_;
};

TEST(FsmLocalAdapters, FromTheAdapterCache) {
  OneAdapter one(true), none(false);
  // adapter_source_set returns the source it replaces, which is restored at the end.
  AdapterSource* previous = adapter_source_set(&one);
  // Empties the cache so the first read comes from the new source.
  adapter_cache_reset_for_test();
  adapter_info_t info;
  ASSERT_EQ(get_local_adapters(&info), 0);
  EXPECT_EQ(info.count, 1u);
  EXPECT_STREQ(info.entries[0].name, "eth0");
  // The hardware address is rendered as 12 hex digits without separators.
  EXPECT_STREQ(info.entries[0].hwaddr, "001122334455");
  // No age check here: the first result stays until the cache is refreshed
  // by another reader (or reset).
  adapter_source_set(&none);
  ASSERT_EQ(get_local_adapters(&info), 0);
  EXPECT_STREQ(info.entries[0].name, "eth0");
  adapter_cache_reset_for_test();
  // After a reset with no adapters present, the read fails with -1.
  EXPECT_EQ(get_local_adapters(&info), -1);
  adapter_source_set(previous);
  adapter_cache_reset_for_test();
}

}  // namespace
