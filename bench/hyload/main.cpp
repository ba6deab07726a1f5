// hyadmin_load: the administration library under load while its peer
// misbehaves.
//
//   hyadmin_load [--seconds N] [--threads N] [--fsms N] [--timeout S]
//                [--phase-ms MS] [--standin PATH]
//
// 32 threads (by default) drive the library's 20 connection slots against
// the stand-in peer (a child process) serving 24 running FSMs, so that "all
// 20 slots are in use" (-23) is one of the expected results, for 60 s. Every
// phase of the fault schedule (faults.h) switches the peer's knobs, and each
// call is checked against the phases that were in force while it ran.
//
// The report gives the calls made, the results of each kind of call, the
// longest wait of each on its peer against its time-out (TIMEDWAIT_VALUE,
// --timeout, for each exchange; lock waits are counted apart), the faults and
// what they gave, and the process's open descriptors and heap in use before
// the workers start and after they end. The run passes when no call waits on
// its peer longer than its time-out and one second, every call's result is
// one the phases allow, every fault switched on gave its code, the
// descriptors come back to their number and the heap in use to its size.
// Under a sanitizer only the descriptors are judged (and races, by the
// sanitizer itself); the rest is noted.
// Exit status: 0 passed, 1 failed, 2 the run could not be set up.
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness/bench_table.h"
#include "common/base/settings.h"
#include "hyload/faults.h"
#include "hyload/load_run.h"
#include "hyload/standin_proc.h"
#include "libhyadmin/hyadmin.h"
#include "winsim/checked_output.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

using namespace hyload;

// Heap in use may differ by this much between start and end (allocator
// bookkeeping).
constexpr long kHeapSlackBytes = 16 * 1024;

struct Options {
  int seconds = 60;
  int phase_ms = 1250;
  std::string standin = XRFS_STANDIN_PATH;
  RunSettings run;
};

const char kUsage[] =
    "usage: hyadmin_load [--seconds N] [--threads N] [--fsms N] [--timeout S]\n"
    "                    [--phase-ms MS] [--standin PATH]\n";

int usage(const std::string& why) {
  fprintf(stderr, "hyadmin_load: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// The command line: 0 to run, else the exit code (--help prints the usage).
// Each count is a whole number from 1 to its bound.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);  // the output is checked at exit
    }
    if (i + 1 >= argc) return usage(a + " needs a value");
    const char* v = argv[++i];
    if (a == "--standin") {
      o->standin = v;
      continue;
    }
    struct Count {
      const char* name;
      int* value;
      long most;
    } counts[] = {{"--seconds", &o->seconds, 86400},       {"--threads", &o->run.threads, 4096},
                  {"--fsms", &o->run.fsm_count, 99},       {"--timeout", &o->run.timeout_s, 3600},
                  {"--phase-ms", &o->phase_ms, 3600000}};
    const Count* c = std::find_if(std::begin(counts), std::end(counts),
                                  [&](const Count& k) { return a == k.name; });
    if (c == std::end(counts)) return usage("unknown argument '" + a + "'");
    long n = 0;
    if (!xrbench::parse_count(v, 1, c->most, &n))
      return usage("'" + std::string(v) + "' is not a count for " + a + " (1 to " +
                   std::to_string(c->most) + ")");
    *c->value = static_cast<int>(n);
  }
  return 0;
}

// The library's syslog lines (a program without the product's syslog
// library would print each on standard error) are counted, not printed.
std::atomic<uint64_t> g_syslog_lines{0};
void count_syslog(int, const char*, ...) { g_syslog_lines.fetch_add(1); }

struct Usage {
  int descriptors = 0;
  long heap = 0;     // bytes in use (malloc'ed and mmap'ed)
  long rss_kb = 0;
};

Usage measure() {
  Usage u;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') u.descriptors += 1;
    closedir(d);
    u.descriptors -= 1;  // the listing's own
  }
  struct mallinfo2 mi = mallinfo2();
  u.heap = long(mi.uordblks + mi.hblkhd);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = atol(line.c_str() + 6);
  return u;
}

// The test root: the client's and the peer's installation root (one shared
// secret), its port settings, and a private host folder.
bool prepare(const std::string& base, const Options& o, std::string* root) {
  *root = base + "/root";
  std::error_code ec;
  std::filesystem::create_directories(*root + "/config", ec);
  std::filesystem::create_directories(*root + "/debug", ec);
  std::filesystem::create_directories(base + "/host", ec);
  if (ec) return false;
  std::ofstream(*root + "/config/.auth_secret") << "LoadRunSecret42\n";
  setenv("XRFSROOT", root->c_str(), 1);
  setenv("XRFS_HOST_DIR", (base + "/host").c_str(), 1);
  setenv("TIMEDWAIT_VALUE", std::to_string(o.run.timeout_s).c_str(), 1);
  return true;
}

// One connection of each kind and every call once, before anything is
// measured, so one-time allocations (trace log, caches) are made; collects
// the FSM entries the workers connect to.
bool warm_up(Shared& sh, std::string* error) {
  char err[ADMIN_TEXT_SIZE] = "";
  int ns = HYAdmin_NSConnect("127.0.0.1", err);
  if (ns < 0) {
    *error = "warm-up connect: " + std::string(err);
    return false;
  }
  for (int i = 0; i < sh.settings.fsm_count; ++i) {
    FsmEntry e;
    if (HYAdmin_NSListFsm(ns, i, &e, err) != 0) {
      *error = "warm-up list: " + std::string(err);
      return false;
    }
    sh.fsms.push_back(e);
  }
  std::sort(sh.fsms.begin(), sh.fsms.end(),
            [](const FsmEntry& a, const FsmEntry& b) { return strcmp(a.name, b.name) < 0; });
  FsmEntry found;
  DiskInfo disks[4];
  int got = 0;
  LocalFsmEntry local;
  HYAdmin_NSFsmLocate(ns, sh.fsms[0].name, -1, &found);
  HYAdmin_NSGetDisks(ns, 0, 4, disks, &got, nullptr, err);
  HYAdmin_NSListLocalFsm(ns, 0, &local, err);
  HYAdmin_NSDisconnect(ns);
  int h = HYAdmin_FSMConnect(0, &sh.fsms[0]);
  if (h < 0) {
    *error = "warm-up FSM connect: " + std::to_string(h);
    return false;
  }
  FsmStat stat;
  StripeGroupInfo sg;
  ClientInfo* clients = nullptr;
  QuotaInfo quota;
  QosInfo qos;
  uint32_t mask = 0;
  ProxyServer* proxies = nullptr;
  HYAdmin_FSMStat(h, &stat);
  HYAdmin_StripeGroupStat(h, 1, &sg);
  HYAdmin_GetClientList(h, &clients);
  HYAdmin_FreeClientList(clients);
  HYAdmin_GetUserQuota(h, "alice", &quota);
  HYAdmin_QosStat(h, 1, &qos);
  HYAdmin_FSMGetDebug(h, &mask);
  HYAdmin_GetBrlsState(h);
  HYAdmin_FSGetProxyServers(h, &proxies);
  HYAdmin_FSFreeProxyServers(proxies);
  HYAdmin_FSMDisconnect(h);
  return true;
}

// A call's results; the handles of a connect count as one result.
// The allocator gives each thread that runs beside others an arena of its
// own and keeps it for later threads; they are made here, before the heap is
// measured, by as many threads as the run has, all alive at once.
void prime_arenas(int threads) {
  std::barrier meet(threads);
  std::vector<std::thread> v;
  for (int i = 0; i < threads; ++i)
    v.emplace_back([&] {
      meet.arrive_and_wait();
      void* volatile p = malloc(64);  // volatile: the pair is not optimised away
      free(p);
      meet.arrive_and_wait();
    });
  for (auto& t : v) t.join();
}

std::string codes_text(Op op, const OpStats& s) {
  std::vector<CodeCount> v(s.codes, s.codes + s.code_kinds);
  std::sort(v.begin(), v.end(), [](const CodeCount& a, const CodeCount& b) { return a.code < b.code; });
  std::string out;
  uint64_t handles = 0;
  bool connect = op == kNSConnect || op == kFSMConnect;
  for (const CodeCount& c : v) {
    if (connect && c.code >= 0)
      handles += c.count;
    else
      out += " " + std::to_string(c.code) + ":" + std::to_string(c.count);
  }
  if (handles) out += " handle:" + std::to_string(handles);
  if (s.other_codes) out += " other:" + std::to_string(s.other_codes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  winsim::check_stdout_at_exit("hyadmin_load");
  Options o;
  if (int code = parse(argc, argv, &o)) return code;
  // The run's folder (under TMPDIR, else /tmp) goes with the run however
  // it ends.
  xrbench::ScratchDir scratch("hyadmin-load");
  const std::string base = scratch.path();
  std::string root;
  if (!prepare(base, o, &root)) return 2;

  Shared sh;
  sh.settings = o.run;
  int phase_count = std::max(1, (o.seconds * 1000 + o.phase_ms - 1) / o.phase_ms);
  sh.phases = schedule(phase_count);
  std::string scenario = base + "/scenario.txt";
  std::ofstream(scenario) << scenario_text(sh.phases[0], o.run.fsm_count, o.run.timeout_s);

  StandinProcess peer;
  std::string error;
  if (!peer.start(o.standin, root, scenario, &error)) {
    fprintf(stderr, "hyadmin_load: %s\n", error.c_str());
    return 2;
  }
  std::ofstream(root + "/config/fsports") << "altpmap " << peer.pmap_port() << "\n";

  HYAdmin_Init();
  lib_hooks.syslog_hook = count_syslog;
  if (!warm_up(sh, &error)) {
    fprintf(stderr, "hyadmin_load: %s\n", error.c_str());
    return 2;
  }

  // Everything of the run's own is allocated before the first measure.
  prime_arenas(o.run.threads);
  std::vector<WorkerStats> stats(size_t(o.run.threads));
  sh.current = std::vector<Shared::Current>(size_t(o.run.threads));
  std::vector<std::thread> workers;
  workers.reserve(size_t(o.run.threads));
  std::vector<std::string> driver_errors;
  driver_errors.reserve(size_t(phase_count));
  Usage before = measure();
  uint64_t start = now_us();
  for (int i = 0; i < o.run.threads; ++i)
    workers.emplace_back([&, i] { run_worker(i, sh, stats[size_t(i)]); });

  // The driver: each phase's knobs, switched at its time.
  for (int p = 1; p < phase_count; ++p) {
    uint64_t at = start + uint64_t(p) * uint64_t(o.phase_ms) * 1000u;
    while (now_us() < at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sh.epoch.store(uint32_t(2 * p - 1));
    if (!peer.reload(scenario_text(sh.phases[size_t(p)], o.run.fsm_count, o.run.timeout_s),
                     10000, &error))
      driver_errors.push_back(error);
    sh.epoch.store(uint32_t(2 * p));
  }
  uint64_t end_at = start + uint64_t(o.seconds) * 1000000u;
  while (now_us() < end_at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sh.stop.store(true);
  uint64_t stopped = now_us();

  // A worker that does not come back within the longest time-out of any call
  // (and the lock waits of a few) has hung: say where, and end.
  double longest = op_timeout_s(kFSMConnect, o.run.timeout_s, 0);
  uint64_t give_up = stopped + uint64_t((4 * longest + 30) * 1e6);
  while (sh.finished.load() < o.run.threads && now_us() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (sh.finished.load() < o.run.threads) {
    printf("FAIL: %d of %d workers did not end within %.0f s of the stop:\n",
           o.run.threads - sh.finished.load(), o.run.threads, (give_up - stopped) / 1e6);
    for (size_t i = 0; i < sh.current.size(); ++i) {
      int op = sh.current[i].op.load();
      if (op >= 0)
        printf("  worker %zu in %s for %.1f s\n", i, op_name(Op(op)),
               (now_us() - sh.current[i].since_us.load()) / 1e6);
    }
    fflush(stdout);
    _exit(1);
  }
  for (auto& t : workers) t.join();
  double ran = (now_us() - start) / 1e6;
  Usage after = measure();
  peer.stop();

  // ---- report ----
  OpStats total[kOpCount];
  std::vector<uint64_t> hits(faults().size(), 0);
  std::vector<std::string> findings;
  uint64_t finding_count = 0;
  for (const WorkerStats& w : stats) {
    for (int op = 0; op < kOpCount; ++op) {
      const OpStats& s = w.ops[op];
      OpStats& t = total[op];
      t.calls += s.calls;
      for (int i = 0; i < s.code_kinds; ++i)
        for (uint64_t k = 0; k < s.codes[i].count; ++k) t.add_code(s.codes[i].code);
      t.other_codes += s.other_codes;
      if (s.longest_own_s > t.longest_own_s) {
        t.longest_own_s = s.longest_own_s;
        t.longest_total_s = s.longest_total_s;
        t.longest_bound_s = s.longest_bound_s;
      }
      t.worst_excess_s = std::max(t.worst_excess_s, s.worst_excess_s);
    }
    for (size_t f = 0; f < hits.size() && f < size_t(WorkerStats::kMaxFaults); ++f)
      hits[f] += w.fault_hits[f];
    finding_count += w.findings;
    for (uint64_t i = 0; i < w.findings && i < uint64_t(WorkerStats::kMaxFindings); ++i)
      findings.push_back(w.finding[i].text);
  }

  uint64_t calls = 0;
  std::map<int, uint64_t> by_code;
  for (int op = 0; op < kOpCount; ++op) {
    calls += total[op].calls;
    for (int i = 0; i < total[op].code_kinds; ++i) {
      int c = total[op].codes[i].code;
      if (!is_success(Op(op), c)) by_code[c] += total[op].codes[i].count;
    }
  }

  printf("hyadmin_load: %d threads, %d slots, %d FSMs, %.1f s (%d phases of %d ms), "
         "time-out %d s%s\n",
         o.run.threads, ADMIN_MAX_CONNECTIONS, o.run.fsm_count, ran, phase_count, o.phase_ms,
         o.run.timeout_s, kSanitized ? ", sanitizer build" : "");
  printf("requests: %llu (%.0f per second)\n", (unsigned long long)calls, calls / ran);
  printf("\n%-18s %9s %9s %9s %8s  results (code:count)\n", "call", "calls", "longest", "time-out",
         "lock wait");
  for (int op = 0; op < kOpCount; ++op) {
    const OpStats& t = total[op];
    printf("%-18s %9llu %8.2fs %8.0fs %8.2fs %s\n", op_name(Op(op)), (unsigned long long)t.calls,
           t.longest_own_s, t.longest_bound_s, t.longest_total_s - t.longest_own_s,
           codes_text(Op(op), t).c_str());
  }
  printf("\nerrors by code (every result but a success):");
  for (auto& [c, n] : by_code) printf(" %d:%llu", c, (unsigned long long)n);
  printf("\n\nfaults (switched on in the phases that ran):\n");
  std::vector<bool> switched(faults().size(), false);
  for (const Phase& p : sh.phases)
    for (int f : p.on) switched[size_t(f)] = true;
  // Under a sanitizer the calls run many times slower than the time-outs
  // were made for: only the descriptors (and races, which the sanitizer
  // reports itself) are judged, the rest is noted.
  std::vector<std::string> failures, notes;
  auto judge = [&](bool always, const std::string& text) {
    (always || !kSanitized ? failures : notes).push_back(text);
  };
  for (size_t f = 0; f < faults().size(); ++f) {
    if (!switched[f]) continue;
    const Fault& fault = faults()[f];
    std::string code = fault.code == kAnyHandle ? "handle" : std::to_string(fault.code);
    printf("  %-22s %-7s %8llu calls gave it\n", fault.name, code.c_str(),
           (unsigned long long)hits[f]);
    if (hits[f] == 0) judge(false, std::string("fault \"") + fault.name + "\" gave no " + code);
  }
  size_t not_run = 0;
  for (size_t f = 0; f < faults().size(); ++f) not_run += switched[f] ? 0 : 1;
  if (not_run) printf("  (%zu faults of the table need a longer run)\n", not_run);

  printf("\nsyslog lines of the library: %llu\n", (unsigned long long)g_syslog_lines.load());
  printf("descriptors: %d at start, %d at end\n", before.descriptors, after.descriptors);
  if (kSanitized)
    printf("heap in use: not measured under a sanitizer; resident: %ld kB at start, %ld kB at end\n",
           before.rss_kb, after.rss_kb);
  else
    printf("heap in use: %ld bytes at start, %ld at end; resident: %ld kB at start, %ld kB at end\n",
           before.heap, after.heap, before.rss_kb, after.rss_kb);

  for (const std::string& e : driver_errors) judge(true, "driver: " + e);
  double worst = -1e9;
  for (int op = 0; op < kOpCount; ++op)
    if (total[op].calls) worst = std::max(worst, total[op].worst_excess_s);
  if (finding_count) {
    judge(false, std::to_string(finding_count) +
                     " calls waited too long or gave what their phases do not allow, among them:");
    for (const std::string& f : findings) judge(false, "  " + f);
  }
  if (after.descriptors != before.descriptors) judge(true, "descriptors changed");
  if (!kSanitized && after.heap > before.heap + kHeapSlackBytes)
    judge(false, "heap in use grew by " + std::to_string(after.heap - before.heap) + " bytes");
  printf("longest wait on the peer beyond a call's time-out: %.2f s (allowed 1 s)\n",
         worst < 0 ? 0.0 : worst);
  if (!notes.empty()) {
    printf("noted (not judged under a sanitizer):\n");
    for (const std::string& n : notes) printf("  %s\n", n.c_str());
  }
  if (failures.empty()) {
    printf("PASS\n");
    return 0;
  }
  printf("FAIL:\n");
  for (const std::string& f : failures) printf("  %s\n", f.c_str());
  return 1;
}
