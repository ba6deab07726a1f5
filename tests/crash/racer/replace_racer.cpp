// One process of the replacement race test (replace_race_test.cpp).
//
//   replace_racer write KIND WRITER SAVES SEED LOG LOCK [named]
//     saves version tag_of(WRITER, j) of KIND's file for j = 0 .. SAVES-1
//     through the real writer. It stops a moment between a sweep's open and
//     its lock and before each rename, to widen the races between processes.
//     Renames of all writers are serialised through LOCK (a test-only lock,
//     taken in the moment before the rename and dropped after it), so the
//     file read right after a rename is what that rename put in place.
//     "named" makes the temporaries be created under their names at once.
//   replace_racer read KIND LOG STOP
//     reads KIND's file in a loop until the file STOP exists.
//
// LOG records, one after another:
//   "P <tag> <failed> <length>\n<bytes>\n"  a rename and the file right after it
//   "S <tag> <result>\n"                    a save and what it reported
//   "R <length>\n<bytes>\n"                 the reader saw a new content
//   "R -1\n"                                the reader found no file
// Exit status 0 when the process ran to its end (whatever its saves reported).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/log.h"
#include "common/sysutil/tempfiles.h"
#include "crash/race_versions.h"
#include "fsmlist/fsmlist.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "mountcfg/cfgdb.h"

namespace {

FILE* g_log = nullptr;
int g_lock = -1;
int g_tag = 0;
std::mt19937 g_rng;

void pause_up_to(int micros) {
  std::uniform_int_distribution<int> d(0, micros);
  usleep(static_cast<useconds_t>(d(g_rng)));
}

bool read_whole(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

void log_bytes(const char* head, const std::string& bytes) {
  fprintf(g_log, "%s %zu\n", head, bytes.size());
  fwrite(bytes.data(), 1, bytes.size(), g_log);
  fputc('\n', g_log);
  fflush(g_log);
}

void at_moment(int moment, const char* host_path, int failed) {
  switch (moment) {
    case TEMP_AT_SWEEP_LOCK:
      // Long enough for the temporary's writer to rename it and start its
      // next save.
      pause_up_to(4000);
      break;
    case TEMP_AT_RENAME:
      pause_up_to(2000);
      while (flock(g_lock, LOCK_EX) != 0 && errno == EINTR) {
      }
      break;
    case TEMP_AT_RENAMED: {
      std::string now;
      if (!failed && !read_whole(host_path, &now)) now = "<missing>";
      char head[64];
      snprintf(head, sizeof head, "P %d %d", g_tag, failed ? 1 : 0);
      log_bytes(head, now);
      flock(g_lock, LOCK_UN);
      break;
    }
    default:
      break;
  }
}

std::string config_path(const char* leaf) {
  const char* root = getenv("XRFSROOT");
  return std::string(root ? root : ".") + "/config/" + leaf;
}

// ---- the writers: one save of version tag, its result ----

int save_fsm_list(FsmList* list, int tag) {
  FsmListItem item;
  while (FsmListGetEntry(list, 0, &item) == 0) FsmListDeleteEntry(list, 0);
  for (int k = 0; k < race::kLines; ++k) {
    FsmListItem e{};
    snprintf(e.name, sizeof e.name, "%s", race::fsm_name(tag, k).c_str());
    e.priority = k + 1;
    int rc = FsmListPutEntry(list, -1, &e);
    if (rc != 0) return rc;
  }
  return FsmListSave(list);
}

int fill_lines(CfgDb* db, int kind, int tag) {
  char msg[256];
  while (CfgDbDeleteLine(db, 0) == 0) {
  }
  for (int k = 0; k < race::kLines; ++k) {
    std::string name = race::option_name(k);
    std::string value =
        kind == race::NAME_SERVERS ? race::server_name(tag, k) : race::option_value(tag);
    char* values[] = {value.data(), nullptr};
    int rc = CfgDbInsertLine(db, -1, kind == race::OPTIONS ? name.c_str() : nullptr, values,
                             nullptr, msg, sizeof msg);
    if (rc != 0) return rc;
  }
  return 0;
}

// As the name servers dialog saves: open, change, close with write-back.
int save_servers(int tag) {
  CfgDb* db = nullptr;
  char msg[256];
  std::string path = config_path(race::file_of(race::NAME_SERVERS));
  int rc = CfgDbOpen(path.c_str(), 7, CFG_MODE_FIELDS, &db, msg, sizeof msg);
  if (rc != 0) return rc;
  rc = fill_lines(db, race::NAME_SERVERS, tag);
  if (rc != 0) {
    CfgDbClose(&db, 0, nullptr, 0);
    return rc;
  }
  return CfgDbClose(&db, 1, msg, sizeof msg);
}

int save_options(CfgDb* db, int tag) {
  int rc = fill_lines(db, race::OPTIONS, tag);
  char msg[256];
  return rc != 0 ? rc : CfgDbWrite(db, msg, sizeof msg);
}

int64_t g_clock = 0;
int64_t race_clock() { return g_clock; }

int save_install(int tag) {
  // Each save stamps its history copy with a second of its own.
  g_clock = 1705276800 + tag;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, 0) != 0) return -1;
  int rc = write_config(ctx, CONFIG_MODE_ADMIN, "fs1", race::install_text(tag).c_str());
  config_context_free(ctx);
  return rc;
}

int save_record(int tag) {
  CfgRecord* rec = nullptr;
  if (cfgrec_new(&rec) != 0) return -1;
  int rc = cfgrec_parse_text(race::base_config(), strlen(race::base_config()), rec, nullptr);
  rec->g.Debug = tag;
  std::string path = config_path(race::file_of(race::RECORD));
  if (rc == 0) rc = cfgrec_write(rec, path.c_str());
  cfgrec_free(&rec);
  return rc;
}

int run_writer(int kind, int writer, int saves) {
  temp_set_test_hook(at_moment);
  FsmList* list = nullptr;
  CfgDb* options = nullptr;
  char msg[256];
  if (kind == race::FSM_LIST && FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return 2;
  if (kind == race::OPTIONS) {
    std::string path = config_path(race::file_of(race::OPTIONS));
    if (CfgDbOpen(path.c_str(), 7, CFG_MODE_OPTIONS, &options, msg, sizeof msg) != 0) return 2;
  }
  if (kind == race::INSTALL) xr_clock_set_for_test(race_clock);
  for (int j = 0; j < saves; ++j) {
    g_tag = race::tag_of(writer, j);
    int rc = 0;
    switch (kind) {
      case race::FSM_LIST: rc = save_fsm_list(list, g_tag); break;
      case race::NAME_SERVERS: rc = save_servers(g_tag); break;
      case race::OPTIONS: rc = save_options(options, g_tag); break;
      case race::INSTALL: rc = save_install(g_tag); break;
      case race::RECORD: rc = save_record(g_tag); break;
    }
    fprintf(g_log, "S %d %d\n", g_tag, rc);
    fflush(g_log);
  }
  FsmListClose(&list, 0);
  CfgDbClose(&options, 0, nullptr, 0);
  return 0;
}

int run_reader(int kind, const char* stop) {
  std::string path = config_path(race::file_of(kind));
  std::string last = "\x01";  // no content read yet
  for (;;) {
    // The stop is looked at before the read, so the last state is read too.
    bool stopping = access(stop, F_OK) == 0;
    std::string now;
    if (!read_whole(path.c_str(), &now)) now = "\x02";
    if (now != last) {
      if (now == "\x02") {
        fprintf(g_log, "R -1\n");
        fflush(g_log);
      } else {
        log_bytes("R", now);
      }
      last = now;
    }
    if (stopping) return 0;
  }
}

int usage() {
  fprintf(stderr,
          "usage: replace_racer write KIND WRITER SAVES SEED LOG LOCK [named]\n"
          "       replace_racer read KIND LOG STOP\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  std::string role = argv[1];
  int kind = race::kind_of(argv[2]);
  if (kind < 0) return usage();
  if (role == "write" && (argc == 8 || argc == 9)) {
    int writer = atoi(argv[3]);
    int saves = atoi(argv[4]);
    if (writer < 0 || saves < 0 || saves >= race::kSavesPerWriterMax) return usage();
    g_rng.seed(static_cast<unsigned>(strtoul(argv[5], nullptr, 10)));
    g_log = fopen(argv[6], "w");
    g_lock = open(argv[7], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!g_log || g_lock < 0) return 3;
    if (argc == 9 && strcmp(argv[8], "named") == 0) temp_force_named_for_tests(true);
    return run_writer(kind, writer, saves);
  }
  if (role == "read" && argc == 5) {
    g_log = fopen(argv[3], "w");
    if (!g_log) return 3;
    return run_reader(kind, argv[4]);
  }
  return usage();
}
