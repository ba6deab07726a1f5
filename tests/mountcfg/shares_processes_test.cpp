// The share refresh of a mount against other processes: refreshes killed at
// random moments while another program deletes shares, and refreshes whose
// load came before a delete. Once a refresh has run to its end, every share
// is there with its definition and descriptor, except the shares whose
// delete (NetShareDel) answered success: those stay deleted. The refreshes
// run in helper processes (racer/client_racer.cpp); the kill moments come
// from a fixed seed (XRFS_SHARE_KILLS rounds, 24 by default).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mountcfg/ntshares.h"
#include "support/fresh_host.h"
#include "support/share_descriptor.h"
#include "support/proc_group.h"
#include "support/sweep_run.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/shares.h"
#include "winsim/status.h"

namespace {

constexpr int kShares = 12;

std::vector<BYTE> descriptor(int n) { return xrfs_test::share_descriptor(static_cast<uint8_t>(n)); }

std::string share_name(int i) { return "share" + std::to_string(i); }
std::string share_path(int i) { return "C:\\shares\\" + std::to_string(i); }

class SharesProcesses : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    add_shares();
  }

  // The shares again, alone: no other share, no note, nothing published.
  void reset_shares() {
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, winsim::SHARES_KEY);
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, NTSHARES_NOTE_KEY);
    winsim::host_reboot();
    add_shares();
  }

  void add_shares() {
    // Shares with odd numbers carry a descriptor.
    for (int i = 0; i < kShares; ++i) {
      std::filesystem::create_directories(winsim::host_path(share_path(i)));
      std::u16string name = winsim::utf16_from_utf8(share_name(i));
      std::u16string path = winsim::utf16_from_utf8(share_path(i));
      std::u16string remark = winsim::utf16_from_utf8("remark " + std::to_string(i));
      std::vector<BYTE> sd = descriptor(i);
      SHARE_INFO_502 info{};
      info.shi502_netname = name.data();
      info.shi502_path = path.data();
      info.shi502_remark = remark.data();
      info.shi502_permissions = static_cast<DWORD>(i + 1);
      info.shi502_max_uses = static_cast<DWORD>(10 + i);
      info.shi502_security_descriptor = i % 2 ? sd.data() : nullptr;
      ASSERT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<BYTE*>(&info), nullptr), 0u) << i;
    }
  }

  static NET_API_STATUS delete_share(int i) {
    std::u16string name = winsim::utf16_from_utf8(share_name(i));
    return NetShareDel(nullptr, name.c_str(), 0);
  }

  static std::string value_of(const char* key, const std::string& name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return "";
    DWORD type = 0, size = 0;
    std::string data;
    if (RegQueryValueExA(k, name.c_str(), nullptr, &type, nullptr, &size) == 0) {
      data.assign(size, '\0');
      RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                       &size);
      data.resize(size);
    }
    RegCloseKey(k);
    return data;
  }

  // Every share is live with its definition and descriptor, but the deleted
  // ones, which are neither live nor stored; no note is left.
  static void expect_shares(const std::set<int>& deleted) {
    std::map<std::string, winsim::LiveShare> live;
    for (const auto& s : winsim::live_shares()) live[s.name] = s;
    for (int i = 0; i < kShares; ++i) {
      SCOPED_TRACE(share_name(i));
      const bool stored = !value_of(winsim::SHARES_KEY, share_name(i)).empty();
      if (deleted.count(i)) {
        EXPECT_EQ(live.count(share_name(i)), 0u) << "deleted with success, published again";
        EXPECT_FALSE(stored) << "deleted with success, its definition stored again";
        continue;
      }
      auto it = live.find(share_name(i));
      ASSERT_NE(it, live.end()) << "lost";
      EXPECT_EQ(it->second.path, share_path(i));
      EXPECT_EQ(it->second.remark, "remark " + std::to_string(i));
      EXPECT_EQ(it->second.permissions, static_cast<DWORD>(i + 1));
      EXPECT_EQ(it->second.max_uses, static_cast<DWORD>(10 + i));
      EXPECT_EQ(it->second.has_security, i % 2 == 1);
      if (i % 2) {
        std::vector<BYTE> sd = descriptor(i);
        EXPECT_EQ(value_of(winsim::SHARES_SECURITY_KEY, share_name(i)),
                  std::string(sd.begin(), sd.end()));
      }
    }
    HKEY k = nullptr;
    DWORD values = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NTSHARES_NOTE_KEY, 0, KEY_READ, &k) == 0) {
      RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                       nullptr, nullptr, nullptr);
      RegCloseKey(k);
    }
    EXPECT_EQ(values, 0u) << "notes left after a whole refresh";
  }
};

// Refreshes looping in a helper process, killed at a random moment of each
// round; meanwhile this process deletes one share a round (retrying while a
// refresh has it deleted), at another random moment. After the kills, one
// refresh runs to its end.
TEST_F(SharesProcesses, KilledRefreshesLoseNoShareAndDeletedSharesStayDeleted) {
  const int rounds = sweep_run::env_count("XRFS_SHARE_KILLS", 24);
  std::mt19937 random(4101);
  std::set<int> deleted;
  xrfs_test::ProcGroup group;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = group.spawn({CLIENT_RACER_PATH, "loop", "0", ""});
    ASSERT_GT(pid, 0);
    std::string line;
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
    group.go(pid);
    // Every fourth round deletes the next of six shares (with and without a
    // descriptor); the other six stay.
    static const int kVictims[] = {0, 3, 5, 6, 9, 10};
    const int victim = kVictims[(round / 4) % 6];
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    if (round % 4 == 1 && !deleted.count(victim)) {
      // A refresh between its delete and its add has the share deleted: the
      // delete then answers that there is no such share, and is tried again.
      // So is a delete that found the store busy for its whole time-out (the
      // looping refreshes can hold it that long in a slow sanitizer build):
      // it changed nothing.
      for (int attempt = 0; attempt < 400; ++attempt) {
        NET_API_STATUS rc = delete_share(victim);
        if (rc == NERR_Success) {
          deleted.insert(victim);
          break;
        }
        ASSERT_TRUE(rc == NERR_NetNameNotFound || rc == ERROR_BUSY) << "delete answered " << rc;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    group.end(pid, SIGKILL);
  }
  ASSERT_EQ(NtSharesRefresh("fs", "C:"), 0);
  RecordProperty("deleted shares", static_cast<int>(deleted.size()));
  expect_shares(deleted);
}

// Refreshes that loaded the share list before another program deleted a
// share: the deleted share is not published again, and the others are
// re-created.
TEST_F(SharesProcesses, DeleteAfterTheLoadStaysDeleted) {
  constexpr int kRefreshes = 4;
  constexpr int kRounds = 3;
  xrfs_test::ProcGroup group;
  for (int i = 0; i < kRefreshes; ++i)
    ASSERT_GT(group.spawn({CLIENT_RACER_PATH, "loaded", std::to_string(kRounds), ""}), 0);
  std::string line;
  for (int i = 0; i < kRefreshes; ++i) {
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
  }
  std::set<int> deleted;
  for (int k = 0; k < kRounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    group.go();
    for (int i = 0; i < kRefreshes; ++i) {
      ASSERT_TRUE(group.report(&line));
      ASSERT_EQ(line, std::to_string(k) + " loaded");
    }
    // Deleted after every refresh has read it, before any re-creates it.
    ASSERT_EQ(delete_share(k), NERR_Success);
    deleted.insert(k);
    group.go();
    for (int i = 0; i < kRefreshes; ++i) {
      ASSERT_TRUE(group.report(&line));
      EXPECT_EQ(line, std::to_string(k) + " 0 0");
    }
    expect_shares(deleted);
  }
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
}

// Refreshes of drive C: that loaded the share list before another program
// moved a share to another drive (deleted it and added it again there): the
// moved share is not theirs any more and is left published as the other
// program added it; the others are re-created.
TEST_F(SharesProcesses, ShareMovedAfterTheLoadIsLeftAlone) {
  // The last share of the list, so that a re-creation of it comes after the
  // others' and shows in its place in the order of adds.
  const int moved = kShares - 1;
  std::filesystem::create_directories(winsim::host_path("D:\\moved"));
  xrfs_test::ProcGroup group;
  ASSERT_GT(group.spawn({CLIENT_RACER_PATH, "loaded", "1", ""}), 0);
  std::string line;
  ASSERT_TRUE(group.report(&line));
  ASSERT_EQ(line, "ready");
  group.go();
  ASSERT_TRUE(group.report(&line));
  ASSERT_EQ(line, "0 loaded");
  ASSERT_EQ(delete_share(moved), NERR_Success);
  std::u16string name = winsim::utf16_from_utf8(share_name(moved));
  std::u16string path = u"D:\\moved";
  SHARE_INFO_2 info{};
  info.shi2_netname = name.data();
  info.shi2_path = path.data();
  info.shi2_max_uses = SHI_USES_UNLIMITED;
  ASSERT_EQ(NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr), NERR_Success);
  // The shares in the order they were last added.
  auto order = [] {
    std::vector<std::string> names;
    for (const auto& s : winsim::live_shares()) names.push_back(s.name);
    return names;
  };
  group.go();
  ASSERT_TRUE(group.report(&line));
  EXPECT_EQ(line, "0 0 0");
  // Re-created: every share on C:, in the list's order, after the moved one.
  std::vector<std::string> expected{share_name(moved)};
  for (int i = 0; i < moved; ++i) expected.push_back(share_name(i));
  EXPECT_EQ(order(), expected);
  EXPECT_NE(value_of(winsim::SHARES_KEY, share_name(moved)).find(std::string("Path=D:\\moved\0", 14)),
            std::string::npos);
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
}

// Another program deletes and adds one share again and again, which moves
// its definition to the end of the store's order and makes it the longest:
// a load of the share list succeeds and sees every other share once, and
// that one at most once.
TEST_F(SharesProcesses, LoadSeesEveryShareOnceWhileAnotherChangesOne) {
  const std::string part = winsim::utf8_from_utf16(std::u16string(60, u'\u4e2d'));
  std::filesystem::create_directories(winsim::host_path("C:\\shares\\" + part + "\\" + part));
  xrfs_test::ProcGroup group;
  pid_t pid = group.spawn({CLIENT_RACER_PATH, "sharechurn", "0", "-"});
  ASSERT_GT(pid, 0);
  std::string line;
  ASSERT_TRUE(group.report(&line));
  ASSERT_EQ(line, "ready");
  group.go(pid);
  const int rounds = sweep_run::env_count("XRFS_SHARE_LOADS", sweep_run::sanitized() ? 150 : 400);
  std::map<std::string, int> faults;
  for (int k = 0; k < rounds; ++k) {
    list_t list;
    list_init(&list);
    int rc = NtSharesLoad(&list);
    std::map<std::string, int> seen;
    for (list_node_t* n = list.first; n; n = n->next) {
      auto* share = static_cast<NtShare*>(n->object);
      ++seen[winsim::utf8_from_utf16(std::u16string_view(share->name, share->name_size / 2))];
    }
    NtSharesFree(&list);
    if (rc != 0) ++faults["load: " + std::to_string(rc)];
    for (int i = 0; i < kShares; ++i) {
      int times = seen[share_name(i)];
      if (times > 1 || (i != 0 && times != 1))
        ++faults[share_name(i) + " seen " + std::to_string(times) + " times"];
    }
  }
  group.end(pid, SIGKILL);
  for (const auto& [what, n] : faults) ADD_FAILURE() << what << " (" << n << " of " << rounds << ")";
}

// A refresh killed between a share's delete and its add (held at its
// NetShareAdd, then killed), and what another program and the next refresh
// do then. A delete that answers success stays a delete: the next refresh
// does not publish the share again, whatever the other program did before
// it. The next refresh of another drive restores the shares the killed one
// left deleted, and a share it cannot publish again (its folder gone) is
// kept for the server service's next start without failing the mount of
// that other drive, whose own shares are all there.
TEST_F(SharesProcesses, ShareLeftByAKilledRefresh) {
  const struct {
    const char* what;
    bool add_again;        // the other program publishes share0 again first
    bool remove;           // then deletes it (must answer success)
    bool folder_gone;      // share0's folder is removed
    const char* next_on;   // the mount point of the next refresh
  } cases[] = {
      {"left alone, next refresh of C:", false, false, false, "C:"},
      {"left alone, next refresh of D:", false, false, false, "D:"},
      {"deleted", false, true, false, "C:"},
      {"added again and deleted", true, true, false, "D:"},
      {"its folder gone", false, false, true, "D:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_shares();
    {
      xrfs_test::ProcGroup group;
      pid_t pid = group.spawn({CLIENT_RACER_PATH, "refresh", "1", "NetShareAdd"});
      ASSERT_GT(pid, 0);
      std::string line;
      ASSERT_TRUE(group.report(&line));
      ASSERT_EQ(line, "ready");
      group.go(pid);
      ASSERT_TRUE(group.report(&line));
      ASSERT_EQ(line, "at NetShareAdd");
      group.end(pid, SIGKILL);
    }
    std::set<int> deleted;
    if (c.add_again) {
      // Published again, or found defined: either way it is the store's.
      std::u16string name = winsim::utf16_from_utf8(share_name(0));
      std::u16string path = winsim::utf16_from_utf8(share_path(0));
      SHARE_INFO_2 info{};
      info.shi2_netname = name.data();
      info.shi2_path = path.data();
      info.shi2_max_uses = SHI_USES_UNLIMITED;
      NET_API_STATUS rc = NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr);
      EXPECT_TRUE(rc == NERR_Success || rc == NERR_DuplicateShare) << rc;
    }
    if (c.remove) {
      EXPECT_EQ(delete_share(0), NERR_Success) << "the delete of a share a refresh left deleted";
      deleted.insert(0);
    }
    if (c.folder_gone) std::filesystem::remove_all(winsim::host_path(share_path(0)));
    EXPECT_EQ(NtSharesRefresh("fs", c.next_on), 0);
    if (c.folder_gone) {
      EXPECT_FALSE(value_of(winsim::SHARES_KEY, share_name(0)).empty()) << "definition lost";
      std::filesystem::create_directories(winsim::host_path(share_path(0)));
      EXPECT_EQ(NtSharesRefresh("fs", "C:"), 0);
    }
    expect_shares(deleted);
  }
}

}  // namespace
