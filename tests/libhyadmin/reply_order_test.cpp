// Every answer the library hands back is the answer to the request it sent:
// a peer that sends a reply twice, answers with another request's reply, or
// answers after the caller gave up (mangling_peer.h) makes a request fail,
// never return the other reply's bytes as its result; the connection is
// then given up, and the next connect brings the answers back. One case
// cannot be told apart on the wire as it is: a name-server reply copied
// after the next request was sent is that request's answer as far as any
// client can see (name-server replies carry no request code); the stream
// does not stay shifted, though: the request after it is refused.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hy_env.h"
#include "mangling_peer.h"

namespace hy_test {
namespace {

// A call's result: its return value and what it filled in.
struct Outcome {
  int rc = 0;
  std::string data;
  bool operator==(const Outcome& o) const { return rc == o.rc && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "rc " << o.rc << " [" << o.data << "]";
}

struct Call {
  const char* name;
  std::function<Outcome(int handle)> run;
};

template <typename... Args>
std::string text(const char* format, Args... args) {
  char buf[1024];
  snprintf(buf, sizeof buf, format, args...);
  return buf;
}

std::vector<Call> ns_calls() {
  return {
      {"NSListFsm",
       [](int h) {
         FsmEntry e{};
         char err[256];
         int rc = HYAdmin_NSListFsm(h, 0, &e, err);
         return Outcome{rc, text("%s %u %u %u", e.name, e.port, e.state, e.pid)};
       }},
      {"NSListService",
       [](int h) {
         ServiceEntry e{};
         char err[256];
         int rc = HYAdmin_NSListService(h, 1, &e, err);
         return Outcome{rc, text("%s %u %u", e.name, e.service_type, e.port)};
       }},
      {"NSGetProxyConnections",
       [](int h) {
         ProxyConnection* list = nullptr;
         int n = HYAdmin_NSGetProxyConnections(h, &list);
         std::string names;
         for (int i = 0; i < n && list; ++i) names += std::string(list[i].name) + " ";
         HYAdmin_NSFreeProxyConnections(list);
         return Outcome{n, names};
       }},
      {"NSFsmLocate",
       [](int h) {
         FsmEntry e{};
         int rc = HYAdmin_NSFsmLocate(h, "fs1", -1, &e);
         return Outcome{rc, text("%s %u", e.name, e.port)};
       }},
      {"NSGetDisk",
       [](int h) {
         DiskInfo d{};
         char err[256];
         int rc = HYAdmin_NSGetDisk(h, 0, &d, err);
         return Outcome{rc, text("%s %llu", d.label, (unsigned long long)d.sectors)};
       }},
  };
}

std::vector<Call> fsm_calls() {
  return {
      {"FSMStat",
       [](int h) {
         FsmStat s{};
         int rc = HYAdmin_FSMStat(h, &s);
         return Outcome{rc, text("%llu %llu %u", (unsigned long long)s.total_blocks,
                                 (unsigned long long)s.free_blocks, s.block_size)};
       }},
      {"GetFSMDiskList",
       [](int h) {
         FsmDiskInfo d{};
         int rc = HYAdmin_GetFSMDiskList(h, 0, &d);
         return Outcome{rc, text("%s %s %u", d.text32, d.text288, d.word16)};
       }},
      {"StripeGroupStat",
       [](int h) {
         StripeGroupInfo g{};
         int rc = HYAdmin_StripeGroupStat(h, 1, &g);
         return Outcome{rc, text("%s %llu %u", g.name, (unsigned long long)g.total_blocks,
                                 g.stripe_breadth)};
       }},
      {"QosStat",
       [](int h) {
         QosInfo q{};
         int rc = HYAdmin_QosStat(h, 1, &q);
         return Outcome{rc, text("%u %u %u", q.rt_limit_ios, q.rt_limit_mbs, q.nrt_clients)};
       }},
      {"GetUserQuota",
       [](int h) {
         QuotaInfo q{};
         int rc = HYAdmin_GetUserQuota(h, "alice", &q);
         return Outcome{rc, text("%s %llu", q.name, (unsigned long long)q.in_use)};
       }},
      {"FSMGetDebug",
       [](int h) {
         uint32_t mask = 0;
         int rc = HYAdmin_FSMGetDebug(h, &mask);
         return Outcome{rc, text("%x", mask)};
       }},
  };
}

class ReplyOrder : public FsmHyTest {
 protected:
  void SetUp() override {
    FsmHyTest::SetUp();
    if (HasFatalFailure()) return;
    ns_peer_ = std::make_unique<ManglingPeer>("127.0.0.1", 0, peer().ns_port());
    fsm_peer_ = std::make_unique<ManglingPeer>("127.0.0.1", 0, fsm().port());
    std::string why;
    ASSERT_TRUE(ns_peer_->start(&why)) << why;
    ASSERT_TRUE(fsm_peer_->start(&why)) << why;
    const uint16_t port = fsm_peer_->port();
    change_ns([&](xrpeer::NsState& ns) {
      ns.services = {fsm_service("fs1", port, true, 2)};
      xrpeer::NsService proc;
      proc.type = 8;
      proc.name = "mover";
      proc.port = 77;
      ns.services.push_back(proc);
      for (const char* name : {"px1", "px2", "px3"}) {
        xrpeer::NsProxyConn c;
        c.name = name;
        ns.proxies.push_back(c);
      }
      xrpeer::NsDisk disk;
      disk.label = "disk0";
      disk.sectors = 2000000;
      ns.disks.disks = {disk};
    });
    // The direct connection goes; the FSM is reached through the peer in
    // between from now on.
    HYAdmin_FSMDisconnect(fsm_);
    fsm_ = -1;
  }

  int ns_through() { return ns_handle_through(*ns_peer_); }
  int fsm_through() {
    FsmEntry e = entry();
    int h = HYAdmin_FSMConnect(0, &e);
    EXPECT_GE(h, 0);
    return h;
  }

  // A result that is either the right one, or a failure: never another
  // answer with the right one's return value.
  static void right_or_refused(const Outcome& got, const Outcome& right, const char* what) {
    EXPECT_TRUE(got == right || got.rc != right.rc)
        << what << ": " << got << " where the answer is " << right;
  }

  // The rounds below for one family of calls.
  void run_family(const std::vector<Call>& calls, ManglingPeer& in_between,
                  const std::function<int()>& connect, bool replies_name_their_request) {
    std::vector<Outcome> right;
    int h = connect();
    for (const Call& c : calls) right.push_back(c.run(h));
    for (size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      const size_t before = (i + calls.size() - 1) % calls.size();
      const Call& b = calls[before];
      SCOPED_TRACE(std::string(b.name) + " then " + c.name);
      ASSERT_GE(right[i].rc, 0) << c.name << " fails without a fault";

      // The reply before is sent twice.
      h = connect();
      in_between.next(Mangle::Double);
      right_or_refused(b.run(h), right[before], "the doubled request");
      right_or_refused(c.run(h), right[i], "the request after a doubled reply");

      // This request is answered with the one before's reply.
      if (replies_name_their_request) {
        h = connect();
        b.run(h);
        in_between.next(Mangle::Swap);
        right_or_refused(c.run(h), right[i], "a request answered with another's reply");
      }

      // A copy of the reply before comes right behind this request.
      h = connect();
      in_between.next(Mangle::CopyLater);
      right_or_refused(b.run(h), right[before], "the request whose reply is copied");
      Outcome second = c.run(h);
      if (replies_name_their_request) right_or_refused(second, right[i], "the request after");
      // Whatever the second took, the stream does not stay shifted.
      right_or_refused(c.run(h), right[i], "the request after the copy");

      // And the next connect brings the right answers back.
      h = connect();
      EXPECT_EQ(c.run(h), right[i]) << "after reconnecting";
    }
  }

  std::unique_ptr<ManglingPeer> ns_peer_, fsm_peer_;
};

TEST_F(ReplyOrder, NameServerRequestsTakeOnlyTheirOwnReplies) {
  run_family(ns_calls(), *ns_peer_, [&] { return ns_through(); }, false);
}

TEST_F(ReplyOrder, FsmRequestsTakeOnlyTheirOwnReplies) {
  run_family(fsm_calls(), *fsm_peer_, [&] { return fsm_through(); }, true);
}

// A reply that comes after the caller's time-out is never read as the
// answer of the next request on the handle.
TEST_F(ReplyOrder, ALateReplyIsNoOnesAnswer) {
  struct Family {
    Call first, second;
    ManglingPeer* in_between;
    std::function<int()> connect;
  };
  const Family families[] = {
      {ns_calls()[0], ns_calls()[1], ns_peer_.get(), [&] { return ns_through(); }},
      {fsm_calls()[0], fsm_calls()[1], fsm_peer_.get(), [&] { return fsm_through(); }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.first.name);
    int h = f.connect();
    const Outcome first = f.first.run(h), second = f.second.run(h);
    f.in_between->set_late_ms(1300);  // TIMEDWAIT_VALUE is 1 s
    f.in_between->next(Mangle::Late);
    EXPECT_LT(f.first.run(h).rc, 0) << "answered after the time-out";
    right_or_refused(f.second.run(h), second, "the request after a late reply");
    h = f.connect();
    EXPECT_EQ(f.first.run(h), first);
  }
}

// The one case the wire leaves open, as it goes: a copy of a name-server
// reply that comes after the next request is that request's answer; the
// request after it is refused, and a new connection is in step again.
TEST_F(ReplyOrder, ACopyAfterTheNextNameServerRequestIsTakenOnceThenRefused) {
  const std::vector<Call> calls = ns_calls();
  const Call& list_fsm = calls[0];
  const Call& list_service = calls[1];
  int h = ns_through();
  const Outcome right = list_fsm.run(h);
  ns_peer_->next(Mangle::CopyLater);
  EXPECT_EQ(list_service.run(h).rc, 0);
  const Outcome taken = list_fsm.run(h);
  EXPECT_NE(taken, right) << "the copy was told apart after all: update this test";
  EXPECT_LT(list_fsm.run(h).rc, 0) << "the stream stayed shifted";
  h = ns_through();
  EXPECT_EQ(list_fsm.run(h), right);
}

}  // namespace
}  // namespace hy_test
