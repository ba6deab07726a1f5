// A shared secret that exists is a secret that is checked: whatever is at
// the secret's path turns authentication on, and when it cannot be read as a
// file every connect that needs it (the administration library's and the
// one the programs make through the protocol layer) fails at once, naming
// the path and why, without a word to the name server and without waiting
// on a pipe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/proto/fsmreq.h"
#include "common/proto/pmap.h"
#include "hy_env.h"
#include "support/test_env.h"

namespace hy_test {
namespace {

namespace fs = std::filesystem;

std::string secret_path() { return xrfs_test::install_root() + "/config/.auth_secret"; }

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Secret : public FsmHyTest {
 protected:
  void SetUp() override {
    FsmHyTest::SetUp();
    clear();
    peer().update_scenario([](xrpeer::Scenario& s) { s.auth = xrpeer::AuthMode::Required; });
    write_text(peer().root() + "/config/.auth_secret", "Shared42\n");
  }
  void TearDown() override {
    clear();
    std::error_code ec;
    fs::remove(peer().root() + "/config/.auth_secret", ec);
    FsmHyTest::TearDown();
  }
  static void clear() {
    std::error_code ec;
    fs::remove_all(secret_path(), ec);
    fs::remove_all(xrfs_test::base_dir() + "/secret-target", ec);
  }
  // The library started again, so that it looks at the secret's path anew.
  static void restart() {
    HYAdmin_Teardown();
    ASSERT_EQ(HYAdmin_Init(), 0);
  }
};

struct Connect {
  const char* name;
  std::function<std::string()> run;  // "" when connected, else the refusal
};

std::vector<Connect> connects() {
  return {
      {"HYAdmin_NSConnect",
       [] {
         char err[ADMIN_CONNECT_TEXT_SIZE] = "";
         int h = HYAdmin_NSConnect("127.0.0.1", err);
         if (h >= 0) HYAdmin_NSDisconnect(h);
         return h >= 0 ? std::string() : std::string(err);
       }},
      {"FsmPmConnect",
       [] {
         char err[256] = "";
         int s = FsmPmConnect(nullptr, err, sizeof err);
         if (s >= 0) close(s);
         return s >= 0 ? std::string() : std::string(err);
       }},
      {"FsmConnect",
       [] {
         char err[256] = "";
         int s = FsmConnect("127.0.0.1", "fs1", 0, err, sizeof err, 1, nullptr);
         if (s >= 0) close(s);
         return s >= 0 ? std::string() : std::string(err);
       }},
  };
}

TEST_F(Secret, WhateverIsThereTurnsAuthenticationOnAndIsCheckedAtEveryConnect) {
  const std::string target = xrfs_test::base_dir() + "/secret-target";
  struct Shape {
    const char* name;
    std::function<bool()> make;  // false: not possible here
    const char* why;             // null: a secret that is read and used
  };
  const Shape shapes[] = {
      {"a folder", [&] { return fs::create_directory(secret_path()); }, "it is a folder"},
      {"a pipe", [&] { return mkfifo(secret_path().c_str(), 0600) == 0; }, "it is a pipe"},
      {"a socket",
       [&] {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         if (secret_path().size() >= sizeof a.sun_path) return false;
         strcpy(a.sun_path, secret_path().c_str());
         bool made = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         close(s);
         return made;
       },
       "it is a socket"},
      {"a link that leads nowhere",
       [&] { return symlink((target + "/gone").c_str(), secret_path().c_str()) == 0; },
       "it is a link that leads nowhere"},
      {"a link to a folder",
       [&] {
         return fs::create_directory(target) && symlink(target.c_str(), secret_path().c_str()) == 0;
       },
       "it is a folder"},
      {"a file this process may not read",
       [&] {
         // Root reads any file: the shape cannot be made.
         if (geteuid() == 0) return false;
         write_text(secret_path(), "Shared42\n");
         return chmod(secret_path().c_str(), 0) == 0;
       },
       "permission denied"},
      {"the secret, readable", [&] { write_text(secret_path(), "Shared42\n"); return true; },
       nullptr},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    clear();
    if (!shape.make()) continue;
    restart();
    for (const Connect& c : connects()) {
      SCOPED_TRACE(c.name);
      peer().settle();
      peer().journal().clear();
      const std::string refusal = c.run();
      if (!shape.why) {
        EXPECT_EQ(refusal, "");
        EXPECT_TRUE(peer().journal().has(xrpeer::Channel::Auth, 19, "accepted"));
        continue;
      }
      EXPECT_EQ(refusal,
                std::string("Authentication Failed: shared secret config/.auth_secret cannot be "
                            "read: ") +
                    shape.why);
      // Refused before a word went to the name server.
      peer().settle();
      EXPECT_EQ(peer().journal().count(xrpeer::Channel::NameServer), 0u);
      EXPECT_EQ(peer().journal().count(xrpeer::Channel::NameServerBare), 0u);
    }
  }
  // With nothing there authentication is off again.
  clear();
  restart();
  peer().update_scenario([](xrpeer::Scenario& s) { s.auth = xrpeer::AuthMode::Off; });
  for (const Connect& c : connects()) EXPECT_EQ(c.run(), "") << c.name;
}

}  // namespace
}  // namespace hy_test
