// Names at the edge of what FSM control carries, through the library and the
// stand-in name server: the longest file-system name the name-server record
// holds reaches the peer whole, a name that is not UTF-8 reaches it as its
// bytes, and one character more is refused with -1 and its reason before
// anything is sent (not taken as "sent" and left to a wait).
#include <functional>
#include <string>
#include <vector>

#include "common/base/name_table.h"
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
  bool refuses;  // a name one longer is refused (stop-and-wait looks for
                 // the FSMs listed under it, finds none and stops nothing)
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
    {"stop and wait", 2053, true, false,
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

}  // namespace
}  // namespace hy_test
