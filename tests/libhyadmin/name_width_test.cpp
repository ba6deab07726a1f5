// A name a name server lists reaches the caller to its full width: a name of
// 256 bytes fills its field whole (and is read with strnlen), never cut to
// its first 255 bytes, which would be another file system's name; Locate
// does not take it for its 255-byte prefix, and Connect refuses it in words.
// The stand-in ends its names at 255 bytes, so a peer in between gives the
// entries marked below the 256th byte a name server may send.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hy_env.h"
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

}  // namespace
}  // namespace hy_test
