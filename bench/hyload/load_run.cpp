// The workers of the load run; see load_run.h.
#include "hyload/load_run.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/base/log.h"

namespace hyload {

namespace {

// The port-mapper lookup: up to 5 s for the connect and greeting, 5 s for the
// rest of the greeting, 1 s for the reply.
constexpr double kLookupSeconds = 11.0;
// A call may overrun its time-out by this much.
constexpr double kSlackSeconds = 1.0;
constexpr const char* kHost = "127.0.0.1";

class Worker {
 public:
  Worker(int id, Shared& shared, WorkerStats& stats)
      : id_(id), sh_(shared), st_(stats), rng_(uint32_t(id) * 7919u + 1) {}

  // Holds a name-server and an FSM connection, as the console does, and
  // changes to another FSM now and then; a connection whose request failed
  // is closed and opened again.
  void run() {
    while (!sh_.stop.load()) {
      if (ns_ < 0 && rng_() % 2 == 0) ns_ = connect_ns();
      if (fsm_ < 0) fsm_ = connect_fsm();
      if (ns_ >= 0 && (fsm_ < 0 || rng_() % 3 == 0)) {
        if (!ns_request(ns_) || rng_() % 256 == 0) drop_ns();
      } else if (fsm_ >= 0) {
        if (!fsm_request(fsm_) || rng_() % 128 == 0) drop_fsm();
      }
    }
    drop_ns();
    drop_fsm();
  }

 private:
  // Times and checks one call; f returns the call's result.
  template <class F>
  int call(Op op, int locate_ordinal, const char* text, F f) {
    sh_.current[size_t(id_)].since_us.store(now_us());
    sh_.current[size_t(id_)].op.store(op);
    uint32_t e0 = sh_.epoch.load();
    uint64_t w0 = mutex_wait_us_for_tests();
    uint64_t t0 = now_us();
    int r = f();
    uint64_t t1 = now_us();
    uint64_t w1 = mutex_wait_us_for_tests();
    uint32_t e1 = sh_.epoch.load();
    sh_.current[size_t(id_)].op.store(-1);
    record(op, r, double(t1 - t0) / 1e6, double(w1 - w0) / 1e6,
           op_timeout_s(op, sh_.settings.timeout_s, locate_ordinal), e0, e1, text);
    return r;
  }

  void record(Op op, int r, double total, double waited, double bound, uint32_t e0, uint32_t e1,
              const char* text) {
    OpStats& s = st_.ops[op];
    s.calls += 1;
    s.add_code(r);
    double own = total - waited;
    if (own > s.longest_own_s) {
      s.longest_own_s = own;
      s.longest_total_s = total;
      s.longest_bound_s = bound;
    }
    if (own - bound > s.worst_excess_s) s.worst_excess_s = own - bound;
    if (own > bound + kSlackSeconds)
      note("%s took %.2f s (%.2f s more waiting for locks) against its time-out of %.0f s",
           op_name(op), own, waited, bound);

    // The result must be one the call always may give, or the one of a fault
    // that was on while it ran (and a connect's text the fault's).
    size_t first = e0 / 2, last = (e1 + 1) / 2;
    if (last >= sh_.phases.size()) last = sh_.phases.size() - 1;
    bool allowed = always_allowed(op, r);
    const auto& all = faults();
    for (size_t p = first; p <= last; ++p) {
      for (int f : sh_.phases[p].on) {
        const Fault& fault = all[size_t(f)];
        bool reaches = false;
        for (Op o : fault.ops) reaches |= o == op;
        bool hit = fault.code == kAnyHandle ? r >= 0 && r < ADMIN_MAX_CONNECTIONS : r == fault.code;
        for (const auto& [o, code] : fault.also)
          if (o == op && r == code) reaches = hit = true;
        if (!reaches || !hit) continue;
        if (fault.text && text && !strstr(text, fault.text)) continue;
        allowed = true;
        if (f < WorkerStats::kMaxFaults) st_.fault_hits[f] += 1;
      }
    }
    if (!allowed)
      note("%s gave %d%s%s%s in phases %zu..%zu", op_name(op), r, text ? " \"" : "",
           text ? text : "", text ? "\"" : "", first, last);
  }

  void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    uint64_t n = st_.findings++;
    if (n >= uint64_t(WorkerStats::kMaxFindings)) return;
    va_list args;
    va_start(args, format);
    vsnprintf(st_.finding[n].text, sizeof st_.finding[n].text, format, args);
    va_end(args);
  }

  int connect_ns() {
    char err[ADMIN_TEXT_SIZE] = "";
    int h = call(kNSConnect, 0, err, [&] { return HYAdmin_NSConnect(kHost, err); });
    return h >= 0 ? h : -1;
  }

  void drop_ns() {
    if (ns_ < 0) return;
    int h = ns_;
    ns_ = -1;
    call(kNSDisconnect, 0, nullptr, [&] { return HYAdmin_NSDisconnect(h); });
  }

  int connect_fsm() {
    const FsmEntry& entry = sh_.fsms[rng_() % sh_.fsms.size()];
    int h = call(kFSMConnect, 0, nullptr, [&] { return HYAdmin_FSMConnect(0, &entry); });
    return h >= 0 ? h : -1;
  }

  void drop_fsm() {
    if (fsm_ < 0) return;
    int h = fsm_;
    fsm_ = -1;
    call(kFSMDisconnect, 0, nullptr, [&] { return HYAdmin_FSMDisconnect(h); });
  }

  // One request on a name-server handle; false when it failed.
  bool ns_request(int h) {
    char err[ADMIN_TEXT_SIZE];
    int k = int(rng_() % uint32_t(sh_.settings.fsm_count));
    switch (rng_() % 4) {
      case 0: {
        FsmEntry e;
        return call(kNSListFsm, 0, nullptr, [&] { return HYAdmin_NSListFsm(h, k, &e, err); }) == 0;
      }
      case 1: {
        FsmEntry e;
        const char* name = sh_.fsms[size_t(k)].name;
        return call(kNSFsmLocate, k, nullptr,
                    [&] { return HYAdmin_NSFsmLocate(h, name, -1, &e); }) == 0;
      }
      case 2: {
        DiskInfo disks[4];
        int got = 0;
        return call(kNSGetDisks, 0, nullptr, [&] {
                 return HYAdmin_NSGetDisks(h, 0, 4, disks, &got, nullptr, err);
               }) == 0;
      }
      default: {
        LocalFsmEntry e;
        return call(kNSListLocalFsm, 0, nullptr,
                    [&] { return HYAdmin_NSListLocalFsm(h, k, &e, err); }) == 0;
      }
    }
  }

  bool fsm_request(int h) {
    switch (rng_() % 8) {
      case 0: {
        FsmStat s;
        return call(kFSMStat, 0, nullptr, [&] { return HYAdmin_FSMStat(h, &s); }) == 0;
      }
      case 1: {
        StripeGroupInfo s;
        return call(kStripeGroupStat, 0, nullptr,
                    [&] { return HYAdmin_StripeGroupStat(h, 1, &s); }) == 0;
      }
      case 2: {
        ClientInfo* list = nullptr;
        int r = call(kGetClientList, 0, nullptr, [&] { return HYAdmin_GetClientList(h, &list); });
        HYAdmin_FreeClientList(list);
        return r >= 0;
      }
      case 3: {
        QuotaInfo q;
        return call(kGetUserQuota, 0, nullptr,
                    [&] { return HYAdmin_GetUserQuota(h, "alice", &q); }) == 0;
      }
      case 4: {
        QosInfo q;
        return call(kQosStat, 0, nullptr, [&] { return HYAdmin_QosStat(h, 1, &q); }) == 0;
      }
      case 5: {
        uint32_t mask = 0;
        return call(kFSMGetDebug, 0, nullptr, [&] { return HYAdmin_FSMGetDebug(h, &mask); }) == 0;
      }
      case 6:
        return call(kGetBrlsState, 0, nullptr, [&] { return HYAdmin_GetBrlsState(h); }) >= 0;
      default: {
        ProxyServer* list = nullptr;
        int r = call(kFSGetProxyServers, 0, nullptr,
                     [&] { return HYAdmin_FSGetProxyServers(h, &list); });
        HYAdmin_FSFreeProxyServers(list);
        return r >= 0;
      }
    }
  }

  int id_;
  Shared& sh_;
  WorkerStats& st_;
  std::minstd_rand rng_;
  int ns_ = -1;   // the name-server handle held, or -1
  int fsm_ = -1;  // the FSM handle held, or -1
};

}  // namespace

void OpStats::add_code(int code) {
  for (int i = 0; i < code_kinds; ++i) {
    if (codes[i].code == code) {
      codes[i].count += 1;
      return;
    }
  }
  if (code_kinds == kMaxCodes) {
    other_codes += 1;
    return;
  }
  codes[code_kinds].code = code;
  codes[code_kinds].count = 1;
  code_kinds += 1;
}

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

double op_timeout_s(Op op, int timeout_s, int locate_ordinal) {
  const double t = timeout_s;
  switch (op) {
    case kNSConnect:
      // A ping of the slot held, then a new connection: lookup and
      // authentication.
      return t + kLookupSeconds + t;
    case kFSMConnect:
      // A ping, the lookup and authentication, the locate (and its older
      // form), the administration tap.
      return t + kLookupSeconds + t + 2 * t + t;
    case kNSDisconnect:
    case kFSMDisconnect:
      return 0;
    case kNSFsmLocate:
      // One entry request per FSM up to the one asked for.
      return (locate_ordinal + 1) * t;
    case kStripeGroupStat:
    case kGetUserQuota:
      // A status request first.
      return 2 * t;
    case kGetClientList:
    case kFSGetProxyServers:
      // Two rows and the end of the table.
      return 3 * t;
    default:
      return t;
  }
}

void run_worker(int id, Shared& shared, WorkerStats& stats) {
  Worker(id, shared, stats).run();
  shared.finished.fetch_add(1);
}

}  // namespace hyload
