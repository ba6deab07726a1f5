// Shared set-up of the restore-journal tests: a fake transaction reached
// through the restore journal's hooks, an in-memory superblock, a private
// restore-journal folder, and captured messages and events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "support/test_env.h"

namespace rjt {

// A transaction as the hooks see it.
struct fake_trans {
  rj_list_t list{nullptr, nullptr};
  uint64_t lsn = 0;
  std::map<uint64_t, idinode_t> before;  // pre-transaction inode copies
  std::vector<std::vector<uint8_t>> dr;  // bytes handed to the metadata journal
};

inline trans_t* tp_of(fake_trans* t) { return reinterpret_cast<trans_t*>(t); }
inline fake_trans* ft(trans_t* tp) { return reinterpret_cast<fake_trans*>(tp); }

// A setattr of cookie as the file-system code adds it: the operation item
// followed by the inode's record (its size set to size). 0, or -1.
inline int setattr_op(fake_trans* t, uint64_t cookie, uint64_t size = 0) {
  idinode_t before{};
  before.idi_marker_st = 0x4E6F;
  before.idi_marker_en = 0x4465;
  t->before[cookie] = before;
  idinode_t after = before;
  after.idi_size = size;
  return RestoreJournalInodeOp(tp_of(t), RJ_SETATTR, RJ_CHILD_INODE, cookie, &after);
}

// What the restore journal's threads report, captured under one lock: the
// flusher and file threads write while a test reads. The stores live for the
// process, so a thread that reports after a test has ended writes into valid
// memory.
inline std::mutex& capture_lock() {
  static auto* m = new std::mutex;
  return *m;
}
inline std::vector<std::pair<int, std::string>>& messages_store() {
  static auto* m = new std::vector<std::pair<int, std::string>>;
  return *m;
}
inline std::vector<std::string>& events_store() {
  static auto* e = new std::vector<std::string>;
  return *e;
}
inline std::vector<std::pair<int, std::string>> messages() {
  std::lock_guard<std::mutex> g(capture_lock());
  return messages_store();
}
inline std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(capture_lock());
  return events_store();
}
inline void clear_captured() {
  std::lock_guard<std::mutex> g(capture_lock());
  messages_store().clear();
  events_store().clear();
}
inline std::atomic<int>& sb_puts() {
  static std::atomic<int> n{0};
  return n;
}

inline void install_hooks() {
  rj_hooks.trans_list = [](trans_t* tp) { return &ft(tp)->list; };
  rj_hooks.trans_lsn = [](trans_t* tp) { return ft(tp)->lsn; };
  rj_hooks.find_inode_item = [](trans_t* tp, uint64_t cookie) -> const idinode_t* {
    auto it = ft(tp)->before.find(cookie);
    return it == ft(tp)->before.end() ? nullptr : &it->second;
  };
  rj_hooks.dr_add = [](trans_t* tp, const void* bytes, uint32_t len) {
    auto* b = static_cast<const uint8_t*>(bytes);
    ft(tp)->dr.emplace_back(b, b + len);
    return 0;
  };
  rj_hooks.sb_get = [] { return 0; };
  rj_hooks.sb_put = [] {
    ++sb_puts();
    return 0;
  };
  rj_hooks.sb_trans = [](void (*change)(superblock_t*)) {
    change(icSB);
    ++sb_puts();
    return 0;
  };
  rj_hooks.journal_force = [] {};
}

inline void free_list(fake_trans* t) {
  for (rj_node_t* n = t->list.head; n;) {
    rj_node_t* next = n->next;
    rj_node_free(n);
    n = next;
  }
  t->list = {nullptr, nullptr};
}

// Item types of a list, in order.
inline std::vector<uint32_t> types_of(const rj_list_t& l) {
  std::vector<uint32_t> v;
  for (rj_node_t* n = l.head; n; n = n->next) v.push_back(rj_item_type_of(n->item));
  return v;
}

class RjFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rj_reset_for_test();
    install_hooks();
    clear_captured();
    sb_puts() = 0;
    saved_msg_ = lib_hooks.msg_hook;
    saved_event_ = lib_hooks.event_hook;
    lib_hooks.msg_hook = [](int level, const char* text) {
      std::lock_guard<std::mutex> g(capture_lock());
      messages_store().emplace_back(level, text);
    };
    lib_hooks.event_hook = [](const char* name, const char* text, uint32_t, uint32_t) {
      std::lock_guard<std::mutex> g(capture_lock());
      events_store().push_back(std::string(name) + "|" + text);
      return 0;
    };
    ASSERT_EQ(binode_set_geometry_fs(1024, 4096), 0);
    set_fs_name("fsone");
    static int serial = 0;
    dir_ = xrfs_test::base_dir() + "/rj" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s", dir_.c_str());
    RestoreJournal = 1;
    RestoreJournalMaxHours = 0;
    RestoreJournalMaxMB = 0;
    Debug = 0;
    sb_init();
    icSB->sb_Epoch = 0x1122334455667788ull;
    icSB->sb_DumpSeqno = 7;
    icSB->sb_RJseqno = 4;
  }
  void TearDown() override {
    RestoreJournalStopThreads(3000);
    rj_reset_for_test();
    RestoreJournal = 0;
    lib_hooks.msg_hook = saved_msg_;
    lib_hooks.event_hook = saved_event_;
  }

  bool any_message(const std::string& part) const {
    for (auto& m : messages())
      if (m.second.find(part) != std::string::npos) return true;
    return false;
  }
  std::string numbered(uint32_t seq) const {
    char p[RJ_PATH_SIZE];
    EXPECT_EQ(rj_numbered_name(seq, p), 0);
    return p;
  }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }
  static std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  static void spit(const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  std::string dir_;
  msg_hook_fn saved_msg_ = nullptr;
  event_hook_fn saved_event_ = nullptr;
};

}  // namespace rjt
