// Names at the edge of what FSM control carries, through the library and the
// stand-in name server: the longest file-system name the name-server record
// holds reaches the peer whole, a name that is not UTF-8 reaches it as its
// bytes, and one character more is refused with -1 and its reason before
// anything is sent (not taken as "sent" and left to a wait).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/base/name_table.h"
#include "libhyadmin/hy_state.h"
#include "hy_env.h"

namespace hy_test {
namespace {

const std::string kLongest(NAME_WIRE_MAX, 'n');
const std::string kOneMore(NAME_WIRE_MAX + 1, 'n');
// A Western 8-bit name, as a Windows host gives it, and a stray byte.
const std::string kNotUtf8 = "r\xe9seau\xff";

// Names the peer received with command (framed or bare).
std::vector<std::string> received(int command) {
  std::vector<std::string> names;
  for (auto channel : {xrpeer::Channel::NameServer, xrpeer::Channel::NameServerBare})
    for (const auto& e : peer().journal().find(channel, command)) names.push_back(e.key);
  return names;
}

class Names : public HyTest {
 protected:
  void SetUp() override {
    HyTest::SetUp();
    h_ = ns_handle();
  }
  // The name server knows name; with running, its FSM runs and is active.
  void serve(const std::string& name, bool running) {
    change_ns([&](xrpeer::NsState& ns) {
      xrpeer::ns_stop_all(ns);
      ns.services.clear();
      ns.locals.clear();
      xrpeer::NsFileSystem fs;
      fs.name = name;
      ns.file_systems = {fs};
    });
    if (running) {
      char err[256];
      ASSERT_EQ(HYAdmin_FSMStart(h_, name.c_str(), "127.0.0.1", err), 0) << err;
    }
    peer().journal().clear();
  }
  int h_ = -1;
};

struct Entry {
  const char* what;
  int command;   // the request that carries the name to the name server
  bool running;  // the FSM must run first (the stops)
  bool refuses;  // a name one longer is refused
  std::function<int(int handle, const char* name, char* err)> call;
};

const Entry kEntries[] = {
    {"start", 2052, false, true,
     [](int h, const char* n, char* err) { return HYAdmin_FSMStart(h, n, "127.0.0.1", err); }},
    {"activate", 2058, true, true,
     [](int h, const char* n, char* err) { return HYAdmin_FSMActivate(h, n, "127.0.0.1", err); }},
    {"stop", 2053, true, true, [](int h, const char* n, char* err) { return HYAdmin_FSMStop(h, n, 0, err); }},
    {"stop by host", 2053, true, true,
     [](int h, const char* n, char* err) { return HYAdmin_FSMStopByHost(h, n, "localhost", err); }},
    {"start and wait", 2052, false, true,
     [](int h, const char* n, char* err) {
       return HYAdmin_FSMStartAndWait(h, n, "127.0.0.1", 3, nullptr, err);
     }},
    {"stop and wait", 2053, true, true,
     [](int h, const char* n, char* err) { return HYAdmin_FSMStopAndWait(h, n, 3, err); }},
};

TEST_F(Names, EveryFsmControlCallCarriesItsNameWholeOrRefusesIt) {
  for (const Entry& e : kEntries) {
    for (const std::string& name : {kLongest, kNotUtf8}) {
      SCOPED_TRACE(std::string(e.what) + ", " + std::to_string(name.size()) + " bytes");
      serve(name, e.running);
      char err[256] = "";
      EXPECT_EQ(e.call(h_, name.c_str(), err), 0) << err;
      EXPECT_EQ(received(e.command), std::vector<std::string>{name});
    }
    if (!e.refuses) continue;
    SCOPED_TRACE(std::string(e.what) + ", one more");
    serve(kLongest, e.running);
    char err[256] = "";
    const size_t slept = sleeps().size();
    EXPECT_EQ(e.call(h_, kOneMore.c_str(), err), -1);
    EXPECT_STREQ(err, "File system name is too long (at most 255 characters)");
    EXPECT_TRUE(ns_commands().empty()) << "nothing sent, not even a search";
    EXPECT_EQ(sleeps().size(), slept) << "nothing waited on";
  }
}

// The host a request goes to is kept whole by the library's connection
// slot up to 255 characters; a longer one is refused, not cut to another.
TEST_F(Names, AHostTheConnectionCannotKeepIsRefused) {
  const std::string host(NAME_HOST_MAX + 1, 'h');
  serve("fs1", false);
  const std::function<int(char*)> calls[] = {
      [&](char* err) { return HYAdmin_FSMStart(h_, "fs1", host.c_str(), err); },
      [&](char* err) { return HYAdmin_FSMActivate(h_, "fs1", host.c_str(), err); },
      [&](char* err) { return HYAdmin_FSMStopByHost(h_, "fs1", host.c_str(), err); },
      [&](char* err) { return HYAdmin_FSMStartAndWait(h_, "fs1", host.c_str(), 3, nullptr, err); },
  };
  for (const auto& call : calls) {
    char err[256] = "";
    EXPECT_EQ(call(err), -1);
    EXPECT_STREQ(err, "Host name is too long (at most 255 characters)");
  }
  EXPECT_TRUE(ns_commands().empty());
  EXPECT_EQ(HYAdmin_NSName2Handle(host.substr(0, NAME_HOST_MAX).c_str()), -1) << "no slot for a cut host";
}

// Every other call that takes a name from its caller: a name no request or
// slot can carry whole is refused with the call's error result (and its
// reason, where the call has a text) before anything is sent or kept. It is
// never cut into another name, nor reported as an FSM not listed, which the
// waits and the console take for stopped or not there yet.
TEST_F(Names, EveryOtherNameTakingCallRefusesANameItCannotCarry) {
  serve(kLongest, true);
  const int socket = admin_connections[h_].socket.load();
  const std::string host(NAME_HOST_MAX + 1, 'h');
  FsmEntry filled{};
  filled.address[10] = filled.address[11] = 0xFF;
  filled.address[12] = 127;
  filled.address[15] = 1;
  memset(filled.name, 'n', sizeof filled.name);  // no terminator in the field
  const char* const kHostText = "Host name is too long (at most 255 characters)";
  const char* const kNameText = "File system name is too long (at most 255 characters)";
  const struct {
    const char* what;
    int expected;
    const char* text;  // the reason the call's text buffer holds, or null
    std::function<int(char* err)> call;
  } calls[] = {
      {"NSConnect", -38, kHostText, [&](char* err) { return HYAdmin_NSConnect(host.c_str(), err); }},
      {"FSMConnect of an entry whose name fills its field", -38, nullptr,
       [&](char*) { return HYAdmin_FSMConnect(0, &filled); }},
      {"NSFsmLocate", -1, nullptr,
       [&](char*) {
         FsmEntry e;
         return HYAdmin_NSFsmLocate(h_, kOneMore.c_str(), -1, &e);
       }},
      {"NSFsmSearch", -1, kNameText,
       [&](char* err) {
         LocalFsmEntry e;
         return HYAdmin_NSFsmSearch(h_, kOneMore.c_str(), &e, err);
       }},
      {"WaitForStoppedFsm", -1, nullptr,
       [&](char*) {
         int budget = 3;
         return WaitForStoppedFsm(socket, kOneMore.c_str(), nullptr, &budget);
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    char err[ADMIN_TEXT_SIZE] = "";
    EXPECT_EQ(c.call(err), c.expected);
    if (c.text) {
      EXPECT_STREQ(err, c.text);
    }
    EXPECT_TRUE(ns_commands().empty()) << "nothing sent";
    EXPECT_TRUE(sleeps().empty()) << "nothing waited on";
  }
  EXPECT_EQ(HYAdmin_NSName2Handle(host.substr(0, NAME_HOST_MAX).c_str()), -1) << "no slot kept";
  EXPECT_EQ(HYAdmin_FSMName2Handle(kLongest.c_str()), -1) << "no slot kept";
  // The longest name each carries is still found and waited on whole.
  FsmEntry e;
  ASSERT_EQ(HYAdmin_NSFsmLocate(h_, kLongest.c_str(), -1, &e), 0);
  LocalFsmEntry local;
  char err[ADMIN_TEXT_SIZE] = "";
  ASSERT_EQ(HYAdmin_NSFsmSearch(h_, kLongest.c_str(), &local, err), 0) << err;
  EXPECT_EQ(std::string(local.name), kLongest);
  int budget = 0;
  EXPECT_EQ(WaitForStoppedFsm(socket, kLongest.c_str(), nullptr, &budget), ADMIN_TIMED_OUT)
      << "it runs";
}

// Quotas: a user or group name the quota request cannot carry whole is
// refused with 38 before anything is sent, where a cut name would read, or
// set, another user's quota; the longest, and one that is not UTF-8, reach
// the FSM as their bytes.
class QuotaNames : public FsmHyTest {};

TEST_F(QuotaNames, AUserOrGroupNameReachesTheFsmWholeOrIsRefused) {
  const std::string longest(NAME_QUOTA_MAX, 'u');
  const std::string one_more(NAME_QUOTA_MAX + 1, 'u');
  const struct {
    const char* what;
    const char* op;  // the operation the FSM's journal notes
    std::function<int(const char* name, QuotaInfo* q)> call;
  } calls[] = {
      {"set user", "2", [this](const char* n, QuotaInfo* q) { return HYAdmin_SetUserQuota(fsm_, n, q); }},
      {"set group", "3", [this](const char* n, QuotaInfo* q) { return HYAdmin_SetGroupQuota(fsm_, n, q); }},
      {"get user", "0", [this](const char* n, QuotaInfo* q) { return HYAdmin_GetUserQuota(fsm_, n, q); }},
      {"get group", "1", [this](const char* n, QuotaInfo* q) { return HYAdmin_GetGroupQuota(fsm_, n, q); }},
  };
  for (const auto& c : calls) {
    for (const std::string& name : {longest, kNotUtf8}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(name.size()) + " bytes");
      QuotaInfo q{};
      q.hard_limit = q.soft_limit = 4096;
      EXPECT_EQ(c.call(name.c_str(), &q), 0);
      ASSERT_FALSE(keys(13).empty());
      EXPECT_EQ(keys(13).back(), "fs1 " + std::string(c.op) + " " + name);
    }
    SCOPED_TRACE(std::string(c.what) + ", one more");
    const size_t stats = sent(2), quotas = sent(13);
    QuotaInfo q{};
    q.hard_limit = q.soft_limit = 2 * 4096;
    EXPECT_EQ(c.call(one_more.c_str(), &q), 38);
    EXPECT_EQ(sent(2), stats) << "nothing sent, not even the status";
    EXPECT_EQ(sent(13), quotas);
  }
  for (const auto& record : fsm().data().quotas)
    if (record.name == longest) {
      EXPECT_EQ(record.hard, 1u) << "the longest name's own limit kept";
    }

  // The list goes on from the name in the record, which may fill its field.
  QuotaInfo q{};
  memset(q.name, 'u', sizeof q.name);
  const size_t quotas = sent(13);
  EXPECT_EQ(HYAdmin_ListUserQuotas(fsm_, &q), 38);
  EXPECT_EQ(sent(13), quotas);
  memcpy(q.name, longest.c_str(), longest.size() + 1);
  EXPECT_EQ(HYAdmin_ListUserQuotas(fsm_, &q), ADMIN_END_OF_LIST) << "no user sorts after it";
  EXPECT_EQ(keys(13).back(), "fs1 4 " + longest);
}

}  // namespace
}  // namespace hy_test
