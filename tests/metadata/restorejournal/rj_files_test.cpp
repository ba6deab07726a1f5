// Restore-journal files and threads: names, start, the mount hand-over,
// verification, the flusher and file threads, rolling, and reading files
// back with torn and corrupt tails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/restorejournal/zstream.h"
#include "rj_fixture.h"
#include "server/rdwrlk.h"
#include "winsim/regular_file.h"

using rjt::fake_trans;
using rjt::tp_of;

namespace {

class RjFiles : public rjt::RjFixture {
 protected:
  // RJ_Init and RJ_start as the server runs them at mount.
  void mount() {
    RJ_Init();
    ASSERT_TRUE(RJ_enabled());
    rdwrlk_wlock(&sb_lock);
    RJ_start();
    rdwrlk_wunlock(&sb_lock);
  }
  // Commits one transaction of a setattr item at lsn, with its inode record
  // (without it where a test counts items and bytes of the writer only).
  void commit_setattr(uint64_t lsn, uint64_t cookie, bool with_record = true) {
    fake_trans t;
    t.lsn = lsn;
    if (with_record)
      ASSERT_EQ(rjt::setattr_op(&t, cookie), 0);
    else
      RestoreJournalInodeTrans(tp_of(&t), cookie, RJ_SETATTR);
    RestoreJournalCommit(tp_of(&t));
    EXPECT_EQ(t.list.head, nullptr);
  }
  std::vector<uint64_t> cookies_in(const std::string& path, rj_file_summary_t* s) {
    std::vector<uint64_t> out;
    EXPECT_EQ(RJ_read_file(path.c_str(), s,
                           [](void* ctx, const rj_item_t* h, const uint8_t* d) {
                             uint64_t c = 0;
                             if (rj_decode_cookie_rec(d, h->length, &c) == 0)
                               static_cast<std::vector<uint64_t>*>(ctx)->push_back(c);
                             return 0;
                           },
                           &out),
              0);
    return out;
  }
};

TEST_F(RjFiles, NamesAreBuiltFromCheckedParts) {
  char p[RJ_PATH_SIZE];
  ASSERT_EQ(rj_numbered_name(12, p), 0);
  EXPECT_EQ(std::string(p), dir_ + "/restore_journal-fsone.000012");
  ASSERT_EQ(rj_completed_name(12, p), 0);
  EXPECT_EQ(std::string(p), dir_ + "/restore_journal-fsone.000012.completed");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "tab\tname"}) {
    set_fs_name(bad);
    EXPECT_EQ(rj_numbered_name(1, p), -1) << bad;
  }
  set_fs_name("fsone");
  std::string longdir(1000, 'd');
  snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "/%s", longdir.c_str());
  EXPECT_EQ(rj_numbered_name(1, p), -1);
}

TEST_F(RjFiles, InitOnAPlainFileSwitchesOff) {
  rjt::RjFixture::spit(dir_, {1, 2, 3});
  RJ_Init();
  EXPECT_FALSE(RJ_enabled());
  EXPECT_TRUE(any_message("is not a directory"));
  ASSERT_EQ(rjt::events().size(), 1u);
  EXPECT_EQ(rjt::events()[0].rfind("SL_EVT_FS_META_BAD|", 0), 0u);
  // Everything is a no-op afterwards.
  fake_trans t;
  t.lsn = 5;
  RestoreJournalInodeTrans(tp_of(&t), 9, RJ_SETATTR);
  EXPECT_EQ(t.list.head, nullptr);
  EXPECT_EQ(RestoreJournalFileRequest(RJ_FILE_ROLL), 0u);
}

TEST_F(RjFiles, MountMovesTheTemporaryFileIntoNumberedFiles) {
  RJ_Init();
  ASSERT_GE(RestoreJournalFd, 0);
  std::string temp = RestoreJournalFilePath;
  EXPECT_TRUE(exists(temp));
  // Recovery appends replayed items to the temporary file.
  uint8_t item[32];
  rj_item_t h{RJ_ITEM_MAGIC, RJ_SETATTR, 3, 8, RJ_ITEM_MAGIC2};
  rj_item_hdr_encode(&h, item);
  rj_encode_cookie_rec(item + 24, 0x77);
  ASSERT_EQ(RJ_write_raw(item, sizeof item), 0);
  // and the inode record the operation needs.
  std::vector<uint8_t> rec(RJ_ITEM_HDR_SIZE + RJ_INODE_REC_HDR + binodeblksize);
  rj_item_t rh{RJ_ITEM_MAGIC, RJ_CHILD_INODE, 3, uint32_t(RJ_INODE_REC_HDR + binodeblksize), RJ_ITEM_MAGIC2};
  rj_item_hdr_encode(&rh, rec.data());
  const std::vector<uint8_t> image(binodeblksize, 1);
  rj_encode_inode_rec(rec.data() + RJ_ITEM_HDR_SIZE, 0x77, 0, image.data(), binodeblksize);
  ASSERT_EQ(RJ_write_raw(rec.data(), uint32_t(rec.size())), 0);
  rj_replay_trans_end();
  // Recovery syncs them before its truncate.
  ASSERT_NE(jrnrec_replay_sync_hook, nullptr);
  jrnrec_replay_sync_hook();

  rdwrlk_wlock(&sb_lock);
  RJ_start();
  rdwrlk_wunlock(&sb_lock);
  ASSERT_TRUE(RJ_enabled());
  EXPECT_FALSE(exists(temp));
  char done[RJ_PATH_SIZE];
  ASSERT_EQ(rj_completed_name(5, done), 0);
  rj_file_summary_t s;
  EXPECT_EQ(cookies_in(done, &s), std::vector<uint64_t>{0x77});
  EXPECT_EQ(s.header.rjh_flags, RJH_FLAG_FROM_TEMP);
  EXPECT_EQ(s.header.rjh_seqno, 5u);
  EXPECT_EQ(s.header.rjh_epoch, icSB->sb_Epoch);
  EXPECT_EQ(s.header.rjh_dump_seqno, 7u);
  EXPECT_EQ(s.end, RJ_NEXT_END);
  EXPECT_EQ(icSB->sb_RJseqno, 6u);
  EXPECT_EQ(std::string(RestoreJournalFilePath), numbered(6));
  EXPECT_EQ(rjt::sb_puts(), 2);
}

// A file named as this file system's next numbered file that is no restore
// journal is kept under a name of its own, and said; a ".save" file is only
// read; the take-over goes to a number no file has then.
TEST_F(RjFiles, MountKeepsAFileItCannotReadAndReplacesNone) {
  std::filesystem::create_directories(dir_);
  spit(numbered(5), {9, 9, 9});
  spit(numbered(5) + ".save", {8});
  mount();
  ASSERT_TRUE(RJ_enabled());
  EXPECT_EQ(slurp(numbered(5) + ".save"), std::vector<uint8_t>{8});
  EXPECT_FALSE(exists(numbered(5)));
  int foreign = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".restore_journal-fsone.foreign.", 0) == 0) {
      ++foreign;
      EXPECT_EQ(slurp(e.path().string()), (std::vector<uint8_t>{9, 9, 9}));
      EXPECT_TRUE(any_message(n)) << n;
    }
  }
  EXPECT_EQ(foreign, 1);
  // The number the foreign file had is free once it is kept under its own
  // name: the numbering goes on from the superblock's.
  EXPECT_TRUE(exists(numbered(5) + ".completed"));
  EXPECT_EQ(std::string(RestoreJournalFilePath), numbered(6));
}

// A roll interrupted after it made the next file: that file, read whole,
// is completed as it stands, and the mount's take-over follows it.
TEST_F(RjFiles, InterruptedRollLeavesAGoodFileThatIsCompleted) {
  std::filesystem::create_directories(dir_);
  // The roll had set the bit and created file 5 with its header.
  rj_header_t h;
  RJ_fill_header(7, 5, icSB->sb_Epoch, &h);
  std::vector<uint8_t> b(RJ_HEADER_SIZE);
  rj_header_encode(&h, b.data());
  spit(numbered(5), b);
  icSB->sb_RJseqno = 4 | 0x80000000u;
  mount();
  ASSERT_TRUE(RJ_enabled());
  EXPECT_FALSE(exists(numbered(5)));
  EXPECT_EQ(slurp(numbered(5) + ".completed"), b);
  EXPECT_TRUE(exists(numbered(6) + ".completed"));
  EXPECT_EQ(icSB->sb_RJseqno, 7u);
}

TEST_F(RjFiles, VerifyChecksEveryHeaderField) {
  std::filesystem::create_directories(dir_);
  std::string p = dir_ + "/v";
  struct row {
    const char* what;
    void (*change)(rj_header_t*);
    int good;
  };
  const row rows[] = {
      {"good", [](rj_header_t*) {}, 1},
      {"magic", [](rj_header_t* h) { h->rjh_magic = 1; }, 0},
      {"major", [](rj_header_t* h) { h->rjh_major = 4; }, 0},
      {"fsname", [](rj_header_t* h) { strcpy(h->rjh_fsname, "other"); }, 0},
      {"epoch", [](rj_header_t* h) { h->rjh_epoch = 1; }, 0},
      {"dump", [](rj_header_t* h) { h->rjh_dump_seqno = 8; }, 0},
      {"seqno", [](rj_header_t* h) { h->rjh_seqno = 6; }, 0},
  };
  for (const auto& r : rows) {
    rj_header_t h;
    RJ_fill_header(7, 5, 99, &h);
    r.change(&h);
    std::vector<uint8_t> b(RJ_HEADER_SIZE);
    rj_header_encode(&h, b.data());
    spit(p, b);
    EXPECT_EQ(RJ_verify_file(p.c_str(), 99, 7, 5), r.good) << r.what;
  }
  spit(p, std::vector<uint8_t>(100, 0));
  EXPECT_EQ(RJ_verify_file(p.c_str(), 99, 7, 5), 1);  // short: the roll stopped early
  EXPECT_TRUE(any_message("short gzread"));
  EXPECT_EQ(RJ_verify_file((dir_ + "/none").c_str(), 99, 7, 5), 0);
}

// A restore-journal path that names a FIFO (no writer ever comes) or a
// folder is no restore-journal file: every reader refuses it at once with a
// reason instead of waiting. Each case runs in a child process that a
// deadline ends, so that a wait shows as a failure rather than a hang.
TEST_F(RjFiles, AFifoOrFolderIsRefusedWithoutWaiting) {
  const std::string fifo = dir_ + "_fifo", folder = dir_ + "_folder";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder);
  struct Case {
    const char* what;
    std::function<bool()> refused;  // run in the child
  } cases[] = {
      {"verify of a FIFO",
       [&] {
         return RJ_verify_file(fifo.c_str(), 1, 7, 5) == 0 &&
                any_message("Open of " + fifo + " failed: not a regular file.");
       }},
      {"read of a FIFO",
       [&] {
         rj_file_summary_t s;
         return RJ_read_file(fifo.c_str(), &s, nullptr, nullptr) == -1;
       }},
      {"stream open of a FIFO for reading",
       [&] { return !zstream::gzopen(fifo.c_str(), "rb") && errno == winsim::NOT_A_REGULAR_FILE; }},
      {"stream open of a FIFO for writing",
       [&] { return !zstream::gzopen(fifo.c_str(), "wb") && errno == winsim::NOT_A_REGULAR_FILE; }},
      {"stream open of a folder",
       [&] { return !zstream::gzopen(folder.c_str(), "rb") && errno == EISDIR; }},
      {"read of a folder",
       [&] {
         rj_file_summary_t s;
         return RJ_read_file(folder.c_str(), &s, nullptr, nullptr) == -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a deadline, not a pause: a child that waits is killed
      _exit(c.refused() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the open waited";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused with its reason";
    }
  }
  unlink(fifo.c_str());
}

TEST_F(RjFiles, ThreadsWriteSyncRollAndStop) {
  rj_wait_period_for_test(20);
  mount();
  commit_setattr(0x101, 1, false);
  commit_setattr(0x100, 2, false);
  EXPECT_EQ(oldest_queued_lsn, 0x100u);
  EXPECT_EQ(flush_queue_count, 2);
  StartRestoreJournalThreads();
  // The journal writer may not move its tail past 0x100 before it is synced.
  RestoreJournalCheckTail(0x200);
  EXPECT_EQ(oldest_queued_lsn, 0u);
  RestoreJournalAssertTail(0x200);
  rj_file_summary_t s;
  EXPECT_EQ(cookies_in(numbered(6), &s), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(s.end, RJ_NEXT_END);

  // A roll completes file 6 and opens file 7 with the superblock steps.
  commit_setattr(0x300, 3);
  EXPECT_EQ(RestoreJournalFileRequest(RJ_FILE_ROLL), 7u);
  EXPECT_EQ(cookies_in(numbered(6) + ".completed", &s), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(std::string(RestoreJournalFilePath), numbered(7));
  EXPECT_TRUE(exists(numbered(7)));
  EXPECT_TRUE(any_message("Restore journal rolled to"));

  // Stop completes file 7 and ends the flusher; later commits do nothing.
  commit_setattr(0x400, 4);
  RestoreJournalFileRequest(RJ_FILE_STOP);
  EXPECT_FALSE(RJ_enabled());
  EXPECT_EQ(cookies_in(numbered(7) + ".completed", &s), (std::vector<uint64_t>{4}));
  commit_setattr(0x500, 5);
  EXPECT_EQ(RestoreJournalStopThreads(3000), 0);
  EXPECT_EQ(rj_threads_running, 0);
}

TEST_F(RjFiles, SizeLimitRollsWithoutARequest) {
  rj_wait_period_for_test(10);
  RestoreJournalMaxMB = 1;
  mount();
  StartRestoreJournalThreads();
  std::vector<uint8_t> sd(300000, 0x5A);
  for (int i = 0; i < 4; ++i) {
    fake_trans t;
    t.lsn = 0x10 + i;
    RestoreJournalNTsecTrans(tp_of(&t), 1, 2, 3, static_cast<uint32_t>(sd.size()), sd.data());
    RestoreJournalCommit(tp_of(&t));
  }
  RestoreJournalCheckTail(0x100);
  for (int i = 0; i < 300 && !exists(numbered(6) + ".completed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(exists(numbered(6) + ".completed"));
  EXPECT_EQ(RestoreJournalStopThreads(3000), 0);
  EXPECT_EQ(icSB->sb_RJseqno & 0x80000000u, 0u);
  EXPECT_EQ(icSB->sb_RJseqno, 7u);
}

TEST_F(RjFiles, RequestFlushOnlyForNewerTails) {
  RestoreJournalRequestFlush(0x50);
  EXPECT_EQ(last_requested_lsn, 0x50u);
  EXPECT_EQ(rj_flush_requested, 1);
  rj_flush_requested = 0;
  RestoreJournalRequestFlush(0x40);
  RestoreJournalRequestFlush(0x50);
  EXPECT_EQ(last_requested_lsn, 0x50u);
  EXPECT_EQ(rj_flush_requested, 0);
}

TEST_F(RjFiles, AMissingFileSwitchesOffAndReleasesTheStalledWriter) {
  rj_wait_period_for_test(10);
  mount();
  StartRestoreJournalThreads();
  std::filesystem::remove(numbered(6));
  commit_setattr(0x100, 1);
  RestoreJournalCheckTail(0x200);  // returns: synced, or the flusher gave up
  for (int i = 0; i < 300 && RJ_enabled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(RJ_enabled());
  EXPECT_TRUE(any_message("is missing"));
  EXPECT_EQ(RestoreJournalStopThreads(3000), 0);
}

TEST_F(RjFiles, ReaderKeepsRecordsBeforeATornOrBadTail) {
  mount();
  rj_wait_period_for_test(10);
  StartRestoreJournalThreads();
  commit_setattr(0x10, 1, false);
  commit_setattr(0x11, 2, false);
  RestoreJournalCheckTail(0x100);
  ASSERT_EQ(RestoreJournalStopThreads(3000), 0);
  std::vector<uint8_t> whole = slurp(numbered(6));
  ASSERT_EQ(whole.size(), RJ_HEADER_SIZE + 2 * 32);
  std::string copy = dir_ + "/copy";
  for (size_t cut = RJ_HEADER_SIZE + 33; cut < whole.size(); ++cut) {
    spit(copy, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    rj_file_summary_t s;
    EXPECT_EQ(cookies_in(copy, &s), std::vector<uint64_t>{1}) << cut;
    EXPECT_EQ(s.end, RJ_NEXT_TORN) << cut;
    EXPECT_EQ(s.good_bytes, RJ_HEADER_SIZE + 32u);
  }
  std::vector<uint8_t> bad = whole;
  bad[RJ_HEADER_SIZE + 32 + 16] = 0x40;  // second item's length: far too large
  spit(copy, bad);
  rj_file_summary_t s;
  EXPECT_EQ(cookies_in(copy, &s), std::vector<uint64_t>{1});
  EXPECT_EQ(s.end, RJ_NEXT_CORRUPT);
  spit(copy, std::vector<uint8_t>(whole.begin(), whole.begin() + 1000));
  EXPECT_EQ(RJ_read_file(copy.c_str(), &s, nullptr, nullptr), -1);
}

}  // namespace

// A second start in one process, after the first start's restore journal
// was stopped by its stop request, had its threads ended, both or neither:
// the new start takes its temporary file over into a completed file as a
// first start does, writes and rolls with its own two threads only, and
// holds the journal's tail until its items are synced; the first start's
// items are all in its completed file.
TEST_F(RjFiles, SecondStartInOneProcessRunsAsTheFirst) {
  rj_wait_period_for_test(10);
  const struct {
    bool stop_request, end_threads;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  uint64_t cookie = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stop_request ? "stop request" : "no stop request") +
                 (c.end_threads ? ", threads ended" : ", threads left running"));
    RestoreJournal = 1;
    mount();
    StartRestoreJournalThreads();
    const uint32_t first = icSB->sb_RJseqno;
    commit_setattr(0x100, ++cookie);
    RestoreJournalCheckTail(0x200);
    commit_setattr(0x300, ++cookie);
    if (c.stop_request) RestoreJournalFileRequest(RJ_FILE_STOP);
    if (c.end_threads) {
      ASSERT_EQ(RestoreJournalStopThreads(3000), 0);
    }
    // The next start, as a reload leaves the configuration: published as a
    // load publishes it, one atomic store, which the threads left running
    // may be reading.
    std::atomic_ref<int>(RestoreJournal).store(1, std::memory_order_release);
    mount();
    ASSERT_TRUE(RJ_enabled());
    const uint32_t second = icSB->sb_RJseqno;
    EXPECT_EQ(second, first + 2);
    EXPECT_TRUE(exists(numbered(first + 1) + ".completed"));
    rj_file_summary_t s;
    // The first start's file is completed, by its stop or by this start.
    EXPECT_FALSE(exists(numbered(first)));
    EXPECT_EQ(cookies_in(numbered(first) + ".completed", &s), (std::vector<uint64_t>{cookie - 1, cookie}));
    StartRestoreJournalThreads();
    EXPECT_EQ(rj_threads_running, 2);
    commit_setattr(0x500, ++cookie);
    RestoreJournalCheckTail(0x600);
    EXPECT_EQ(oldest_queued_lsn, 0u);
    EXPECT_EQ(RestoreJournalFileRequest(RJ_FILE_ROLL), second + 1);
    EXPECT_EQ(cookies_in(numbered(second) + ".completed", &s), std::vector<uint64_t>{cookie});
    RestoreJournalFileRequest(RJ_FILE_STOP);
    ASSERT_EQ(RestoreJournalStopThreads(3000), 0);
  }
}

// The journal writer's wait for the restore journal ends without a flusher
// too (its threads not started yet, or ended): the items it waits for are
// then written and synced by the waiter itself.
TEST_F(RjFiles, TailWaitEndsWithoutAFlusher) {
  rj_wait_period_for_test(10);
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "threads ended" : "threads not started");
    RestoreJournal = 1;
    mount();
    if (started) {
      StartRestoreJournalThreads();
      ASSERT_EQ(RestoreJournalStopThreads(3000), 0);
    }
    commit_setattr(0x100, 1);
    commit_setattr(0x180, 2);
    // A waiter that never ends is left behind (switching the restore
    // journal off at the end of the test releases it).
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> waited = ended->get_future();
    std::thread([ended] {
      RestoreJournalCheckTail(0x200);
      ended->set_value();
    }).detach();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the tail wait never ended";
    EXPECT_EQ(oldest_queued_lsn, 0u);
    rj_file_summary_t s;
    EXPECT_EQ(cookies_in(RestoreJournalFilePath, &s), (std::vector<uint64_t>{1, 2}));
  }
}
