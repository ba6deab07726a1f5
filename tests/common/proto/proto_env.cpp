// The stand-in peer environment of the protocol tests; see proto_env.h.
#include "proto_env.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "common/proto/auth.h"
#include "common/proto/auth_secret.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "support/peer/local_peer.h"
#include "support/test_env.h"

namespace proto_test {

namespace {

std::unique_ptr<xrpeer::ClusterPeer> g_peer;
std::mutex g_log_mu;
std::vector<std::string> g_log;

// The level is ignored, and vsnprintf cuts any line longer than 1023 characters to fit the buffer.
void capture_syslog(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.push_back(text);
}

std::string peer_root() { return xrfs_test::base_dir() + "/peer-host"; }

// An empty line removes the file; any other line replaces the file's contents with that line and a
// newline.
void write_or_remove(const std::string& path, const std::string& line) {
  if (line.empty()) {
    std::filesystem::remove(path);
    return;
  }
  std::ofstream(path) << line << "\n";
}

class PeerEnvironment : public testing::Environment {
 public:
  // TIMEDWAIT_VALUE is set before the peer starts. The syslog hook is installed last, so lines
  // logged while the peer starts and the brand loads are not captured.
  void SetUp() override {
    setenv("TIMEDWAIT_VALUE", "1", 1);
    std::string err;
    g_peer = xrfs_test::start_local_peer(peer_root(), xrfs_test::install_root(), &err);
    ASSERT_TRUE(g_peer) << err;
    brand_load();
    lib_hooks.syslog_hook = capture_syslog;
  }
  void TearDown() override { g_peer.reset(); }
};

// Registering at static initialisation makes gtest run SetUp before the first test and TearDown
// after the last. peer() dereferences g_peer, so it is only valid in between.
const testing::Environment* const g_env =
    testing::AddGlobalTestEnvironment(new PeerEnvironment);

}  // namespace

xrpeer::ClusterPeer& peer() { return *g_peer; }

// auth_enabled is recomputed from whether the file exists after the write, so an empty line turns
// authentication off on this host.
void set_local_secret(const std::string& line) {
  write_or_remove(xrfs_test::install_root() + "/config/.auth_secret", line);
  lib_settings.auth_enabled = auth_secret_exists();
}

void set_peer_secret(const std::string& line) {
  write_or_remove(peer_root() + "/config/.auth_secret", line);
}

// Returns a copy taken under the lock, so callers can iterate without holding it while the hook
// keeps appending.
std::vector<std::string> syslog_lines() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log;
}

void clear_syslog() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.clear();
}

// Matches the text as a substring of any captured line.
bool syslog_has(const std::string& text) {
  for (const auto& line : syslog_lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// TIMEDWAIT_VALUE is set again in case an earlier test changed it. The captured syslog is cleared
// last, so the reset itself leaves no lines behind.
void ProtoTest::SetUp() {
  peer().set_scenario(xrpeer::Scenario{});
  peer().journal().clear();
  set_local_secret("");
  set_peer_secret("");
  setenv("TIMEDWAIT_VALUE", "1", 1);
  clear_syslog();
}

// Removes both secret files so no test inherits authentication from the one before.
void ProtoTest::TearDown() {
  set_local_secret("");
  set_peer_secret("");
}

}  // namespace proto_test
