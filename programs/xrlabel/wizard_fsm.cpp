// The wizard's FSM steps through the administration library: stop every FSM
// of the new file system that runs elsewhere, then start and activate it on
// this host. Each step opens and closes its own name-server connection to
// "localhost"; texts for the user are cut to WIZARD_FSM_TEXT_SIZE - 1.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/net/peeraddr.h"
#include "libhyadmin/hyadmin.h"
#include "labeler_shell.h"
#include "wizard_road.h"
#include "wizard_text.h"

namespace {

constexpr int kActivateAttempts = 5;
constexpr unsigned kActivateRetryMs = 2000;
constexpr int kStartWaitSeconds = 15;
constexpr const char* kLocalHost = "localhost";

// Times the administration library was asked for by an FSM step; the step
// that finds 0 initialises it. GUI thread only.
int g_admin_inits = 0;

void set_text(std::string* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_text(std::string* text, const char* fmt, ...) {
  char buf[WIZARD_FSM_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *text = buf;
}

// A locate that says -1 means "not found" to the wizard.
int locate(int handle, const std::string& name, int which, FsmEntry* entry) {
  std::memset(entry, 0, sizeof *entry);
  int rc = HYAdmin_NSFsmLocate(handle, name.c_str(), which, entry);
  return rc == -1 ? ADMIN_NOT_FOUND : rc;
}

}  // namespace

#ifdef XRFS_TESTING
void wizard_reset_for_tests() { g_admin_inits = 0; }
int wizard_admin_init_count_for_tests() { return g_admin_inits; }
#endif

int SimpCfgRoad::admin_connect(char* err, int err_size, std::string* text) {
  if (g_admin_inits++ == 0) HYAdmin_Init();
  std::memset(err, 0, static_cast<size_t>(err_size));
  int handle = HYAdmin_NSConnect(kLocalHost, err);
  err[err_size - 1] = '\0';
  if (handle < 0) {
    set_text(text, "Failed to connect to local FSMPM:\n%s", err);
    return -1;
  }
  return handle;
}

int SimpCfgRoad::stop_fsm(const std::string& name, std::string* text) {
  text->clear();
  char err[ADMIN_TEXT_SIZE];
  int handle = admin_connect(err, sizeof err, text);
  if (handle < 0) return -1;
  return stop_fsm_on(handle, err, name, text);
}

int SimpCfgRoad::stop_fsm_on(int handle, char* err, const std::string& name, std::string* text) {
  text->clear();
  int result = 0;
  FsmEntry active;
  int rc = locate(handle, name, -1, &active);
  if (rc == ADMIN_NOT_FOUND) {
    // No active FSM: no address is "the active one's".
    std::memset(&active, 0, sizeof active);
  } else if (rc != 0) {
    set_text(text, "Failed to locate active FSM for '%s':\n\n%s", name.c_str(),
             admin_status_text(rc));
    result = rc;
  }

  // FSMs at priorities 9..0 on other hosts are stopped through their host.
  for (int p = 9; result == 0 && p >= 0; --p) {
    FsmEntry entry;
    rc = locate(handle, name, p, &entry);
    if (rc != 0 && rc != ADMIN_NOT_FOUND) {
      set_text(text, "Failed to locate FSM for '%s' at priority %d:\n\n%s\n\n%s", name.c_str(), p,
               admin_status_text(rc), err);
      result = rc;
      break;
    }
    if (rc != 0 || std::memcmp(entry.address, active.address, sizeof entry.address) == 0)
      continue;
    peer_addr_t addr;
    static_assert(sizeof addr == sizeof entry.address);
    std::memcpy(&addr, entry.address, sizeof addr);
    char host[64];
    addr_to_text_buf(&addr, host);
    rc = HYAdmin_FSMStopByHost(handle, name.c_str(), host, err);
    if (rc != 0) {
      set_text(text, "Failed to stop FSM for '%s' on %s:\n\n%s\n\n%s", name.c_str(), host,
               admin_status_text(rc), err);
      result = rc;
    } else {
      stopped_.push_back("The FSM of '" + name + "' on " + host +
                         " was stopped and has not been started again.");
    }
  }

  if (result == 0) {
    rc = HYAdmin_FSMStop(handle, name.c_str(), 0, err);
    if (rc != 0 && rc != ADMIN_NOT_FOUND) {
      set_text(text, "Failed to stop active FSM for '%s':\n\n%s\n\n%s", name.c_str(),
               admin_status_text(rc), err);
      result = rc;
    } else if (rc == 0) {
      // A stop answered is not yet a stop done: the creation program must
      // not run under the FSM.
      result = wait_stopped(handle, name, text);
      // Where it ran, when the locate above found it.
      static const uint8_t kNone[sizeof active.address] = {};
      std::string where;
      if (std::memcmp(active.address, kNone, sizeof kNone) != 0) {
        peer_addr_t addr;
        std::memcpy(&addr, active.address, sizeof addr);
        char host[64];
        addr_to_text_buf(&addr, host);
        where = std::string(" on ") + host;
      }
      stopped_.push_back("The active FSM of '" + name + "'" + where +
                         (result == 0 ? " was stopped and has not been started again."
                                      : " was asked to stop and has not been started again."));
    }
  }
  HYAdmin_NSDisconnect(handle);
  return result;
}

int SimpCfgRoad::wait_stopped(int handle, const std::string& name, std::string* text) {
  const unsigned budget_ms = WIZARD_STOP_WAIT_SECONDS * 1000u;
  for (unsigned waited = 0;; waited += WIZARD_STOP_POLL_MS) {
    FsmEntry entry;
    std::memset(&entry, 0, sizeof entry);
    // Only the name server's list ending without the FSM says it stopped: a
    // request that failed (-1: no answer, a time-out, a refused reply) says
    // nothing, and the creation program must not run under a running FSM.
    const int rc = HYAdmin_NSFsmLocate(handle, name.c_str(), -1, &entry);
    if (rc == ADMIN_NOT_FOUND) return 0;
    if (rc != 0) {
      set_text(text, "Failed to locate active FSM for '%s':\n\n%s\n\nIt may still be running; "
               "the file system was not created.", name.c_str(), admin_status_text(rc));
      return rc;
    }
    if (waited >= budget_ms) break;
    sleep_ms(WIZARD_STOP_POLL_MS);
  }
  set_text(text, "The active FSM of '%s' did not stop within %d seconds; the file system was not "
           "created.", name.c_str(), WIZARD_STOP_WAIT_SECONDS);
  return ADMIN_TIMED_OUT;
}

int SimpCfgRoad::start_fsm(const std::string& name, std::string* text) {
  text->clear();
  char err[ADMIN_TEXT_SIZE];
  int handle = admin_connect(err, sizeof err, text);
  if (handle < 0) return -1;

  LocalFsmEntry local;
  std::memset(&local, 0, sizeof local);
  int result =
      HYAdmin_FSMStartAndWait(handle, name.c_str(), kLocalHost, kStartWaitSeconds, &local, err);
  if (result == 0) started_ = true;
  if (result != 0) {
    set_text(text, "Failed to start FSM for '%s':\n\n%s\n\n%s", name.c_str(),
             admin_status_text(result), err);
  } else {
    for (int attempt = 1; attempt <= kActivateAttempts; ++attempt) {
      result = HYAdmin_FSMActivate(handle, name.c_str(), kLocalHost, err);
      if (result != 0) {
        set_text(text, "Failed to activate FSM for '%s':\n\n%s\n\n%s", name.c_str(),
                 admin_status_text(result), err);
        break;
      }
      FsmEntry entry;
      std::memset(&entry, 0, sizeof entry);
      result = HYAdmin_NSFsmLocate(handle, name.c_str(), -1, &entry);
      if (result == 0) break;
      if (attempt == kActivateAttempts) {
        set_text(text, "FSM for '%s' did not activate:\n\n%s", name.c_str(),
                 admin_status_text(result));
        break;
      }
      sleep_ms(kActivateRetryMs);
    }
  }
  HYAdmin_NSDisconnect(handle);
  return result;
}
