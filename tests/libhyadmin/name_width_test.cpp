// A name a name server lists reaches the caller to its full width: a name of
// 256 bytes fills its field whole (and is read with strnlen), never cut to
// its first 255 bytes, which would be another file system's name; Locate
// does not take it for its 255-byte prefix, and Connect refuses it in words.
// The same holds for the texts an FSM sends: stripe-group names, the texts
// of its disks and a client's build text fill their fields whole.
// The stand-in ends its texts one byte short of their fields, so a peer in
// between gives the entries marked below the last byte a peer may send.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "mangling_peer.h"

namespace hy_test {
namespace {

const std::string kName255(255, 'a');
const std::string kName256 = kName255 + "z";
// Entries whose name the peer in between widens to 256 bytes.
constexpr uint16_t kWidePort = 6001;
constexpr uint16_t kPlainPort = 6002;
constexpr uint16_t kWideProxyMark = 1;

// A name field as the caller reads it: up to its whole width.
std::string field(const char* name, size_t size) { return std::string(name, strnlen(name, size)); }

class NameWidth : public HyTest {
 protected:
  void SetUp() override {
    HyTest::SetUp();
    change_ns([](xrpeer::NsState& ns) {
      ns.services = {fsm_service(kName255, kWidePort, true), fsm_service(kName255, kPlainPort, true)};
      xrpeer::NsLocalEntry local;
      local.service = fsm_service(kName255, kWidePort, true);
      ns.locals = {local};
      for (uint16_t mark : {kWideProxyMark, uint16_t(2)}) {
        xrpeer::NsProxyConn c;
        c.name = kName255;
        c.word344 = mark;
        ns.proxies.push_back(c);
      }
    });
    in_between_ = std::make_unique<ManglingPeer>("127.0.0.1", 0, peer().ns_port());
    std::string why;
    ASSERT_TRUE(in_between_->start(&why)) << why;
    in_between_->edit([](std::vector<uint8_t>& r) {
      if (r.size() < 1024) return;
      if ((r[26] << 8 | r[27]) == kWidePort) r[40 + 255] = 'z';
      if ((r[344] << 8 | r[345]) == kWideProxyMark) r[376 + 255] = 'z';
    });
    h_ = ns_handle_through(*in_between_);
  }
  std::unique_ptr<ManglingPeer> in_between_;
  int h_ = -1;
};

TEST_F(NameWidth, EveryListedNameComesWhole) {
  char err[256];
  struct Row {
    const char* call;
    std::function<std::vector<std::string>()> names;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"NSListFsm",
       [&] {
         std::vector<std::string> out;
         for (int k = 0; k < 2; ++k) {
           FsmEntry e{};
           EXPECT_EQ(HYAdmin_NSListFsm(h_, k, &e, err), 0) << err;
           out.push_back(field(e.name, sizeof e.name));
         }
         return out;
       },
       {kName256, kName255}},
      {"NSListService",
       [&] {
         ServiceEntry e{};
         EXPECT_EQ(HYAdmin_NSListService(h_, 0, &e, err), 0) << err;
         return std::vector<std::string>{field(e.name, sizeof e.name)};
       },
       {kName256}},
      {"NSListLocalFsm",
       [&] {
         LocalFsmEntry e{};
         EXPECT_EQ(HYAdmin_NSListLocalFsm(h_, 0, &e, err), 0) << err;
         return std::vector<std::string>{field(e.name, sizeof e.name)};
       },
       {kName256}},
      {"the unexported entry reader",
       [&] {
         std::vector<std::string> out;
         for (int k = 0; k < 2; ++k) {
           LocalFsmEntry e{};
           EXPECT_EQ(admin_ns_read_entry(h_, k, &e, err), 0) << err;
           out.push_back(field(e.name, sizeof e.name));
         }
         return out;
       },
       {kName256, kName255}},
      {"NSGetProxyConnections",
       [&] {
         ProxyConnection* list = nullptr;
         std::vector<std::string> out;
         const int n = HYAdmin_NSGetProxyConnections(h_, &list);
         for (int i = 0; i < n; ++i) {
           EXPECT_EQ(list[i].name_end, 0);
           out.push_back(list[i].name);  // terminated by name_end
         }
         HYAdmin_NSFreeProxyConnections(list);
         return out;
       },
       {kName256, kName255}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.names(), r.want) << r.call;
}

TEST_F(NameWidth, LocateAndConnectNeverTakeANameForItsPrefix) {
  // The 255-byte name is the second entry's, not the first's cut short.
  FsmEntry e{};
  ASSERT_EQ(HYAdmin_NSFsmLocate(h_, kName255.c_str(), -1, &e), 0);
  EXPECT_EQ(e.port, kPlainPort);
  EXPECT_EQ(field(e.name, sizeof e.name), kName255);
  // No request carries 256 bytes: the longer name is refused, not searched.
  EXPECT_EQ(HYAdmin_NSFsmLocate(h_, kName256.c_str(), -1, &e), -1);
  // The entry whose name fills its field cannot be connected to under it.
  char err[256];
  ASSERT_EQ(HYAdmin_NSListFsm(h_, 0, &e, err), 0) << err;
  EXPECT_EQ(HYAdmin_FSMConnect(0, &e), -38);
}

const std::string kText255(255, 't');
const std::string kBuild1023(1023, 'b');

class FsmTextWidth : public FsmHyTest {
 protected:
  void SetUp() override {
    FsmHyTest::SetUp();
    if (HasFatalFailure()) return;
    xrpeer::FsmData d = sample_data();
    d.sgs[1].name = kText255;
    for (auto& t : d.disks[0].text) t = kText255;
    xrpeer::FsmClientData c;
    c.row = 0;
    c.build = kBuild1023;
    d.clients = {c};
    d.stat.clients = 1;
    restart(d);
    in_between_ = std::make_unique<ManglingPeer>("127.0.0.1", 0, fsm().port());
    std::string why;
    ASSERT_TRUE(in_between_->start(&why)) << why;
    // Each text gets the last byte of its field (P+n is byte 24 + n).
    in_between_->edit([](std::vector<uint8_t>& r) {
      if (r.size() < 24) return;
      auto fill = [&](size_t at) {
        if (r.size() > at) r[at] = 'z';
      };
      switch (r[9]) {
        case 18: fill(24 + 88 + 255); break;
        case 1: for (size_t at : {32, 288, 544}) fill(24 + at + 255); break;
        case 22: fill(24 + 96 + 1023); break;
        default: break;
      }
    });
    const uint16_t port = in_between_->port();
    change_ns([&](xrpeer::NsState& ns) { ns.services = {fsm_service("fs1", port, true, 2)}; });
    HYAdmin_FSMDisconnect(fsm_);
    FsmEntry e = entry();
    fsm_ = HYAdmin_FSMConnect(0, &e);
    ASSERT_GE(fsm_, 0);
  }
  std::unique_ptr<ManglingPeer> in_between_;
};

TEST_F(FsmTextWidth, EveryTextOfAnFsmComesWhole) {
  StripeGroupInfo sg{};
  ASSERT_EQ(HYAdmin_StripeGroupStat(fsm_, 1, &sg), 0);
  EXPECT_EQ(field(sg.name, sizeof sg.name), kText255 + "z");
  FsmDiskInfo disk{};
  ASSERT_EQ(HYAdmin_GetFSMDiskList(fsm_, 0, &disk), 0);
  for (const char* text : {disk.text32, disk.text288, disk.text544})
    EXPECT_EQ(field(text, 256), kText255 + "z");
  ClientInfo* clients = nullptr;
  ASSERT_EQ(HYAdmin_GetClientList(fsm_, &clients), 1);
  EXPECT_EQ(field(clients[0].build, sizeof clients[0].build), kBuild1023 + "z");
  EXPECT_EQ(clients[0].RconTs, 0u);  // the field after it is untouched
  HYAdmin_FreeClientList(clients);
}

}  // namespace
}  // namespace hy_test
