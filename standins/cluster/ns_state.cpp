// The stand-in name server's state model; see ns_state.h.
#include "standins/cluster/ns_state.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "standins/cluster/fsm.h"
#include "standins/cluster/fsm_scenario.h"

namespace xrpeer {

NsAddress ns_loopback_v4() {
  // The IPv4 address is held IPv4-mapped: ten zero bytes, two 0xff bytes, then the four IPv4
  // bytes. ns_parse_address writes the same layout and ns_is_v4_mapped checks for it.
  return NsAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
}

NsAddress ns_loopback_v6() {
  // All sixteen bytes start at zero, so setting only the last byte gives ::1.
  NsAddress a{};
  a[15] = 1;
  return a;
}

bool ns_parse_address(const std::string& text, NsAddress* out) {
  NsAddress a{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    memcpy(a.data() + 12, &v4, 4);
    *out = a;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    memcpy(a.data(), &v6, 16);
    *out = a;
    return true;
  }
  // Text that neither family accepts returns false and leaves *out as it was.
  return false;
}

// ::1 is not mapped, since its bytes 10 and 11 are zero.
bool ns_is_v4_mapped(const NsAddress& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool ns_is_loopback(const NsAddress& a) {
  return a == ns_loopback_v6() || (ns_is_v4_mapped(a) && a[12] == 127);
}

std::string ns_address_text(const NsAddress& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ns_is_v4_mapped(a))
    inet_ntop(AF_INET, a.data() + 12, text, sizeof text);
  else
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

NsAddress NsState::self_address() const {
  // Listen addresses are tried in order. With none, or only loopback ones, the result is the
  // mapped 127.0.0.1.
  for (const NsAddress& a : listen)
    if (!ns_is_loopback(a)) return a;
  return ns_loopback_v4();
}

int64_t ns_now_ms() {
  // steady_clock is monotonic, so start and stop delays are unaffected by wall-clock changes. Its
  // epoch is unspecified, so only differences between values mean anything.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns the first file system with that name. The pointer points into file_systems and is
// invalid once that vector reallocates.
const NsFileSystem* NsState::find_fs(const std::string& name) const {
  for (const auto& fs : file_systems)
    if (fs.name == name) return &fs;
  return nullptr;
}

namespace {

// The service entry of a running FSM: its name on this host's address and
// listener port.
NsService* running_service(NsState& state, const std::string& name, uint16_t port) {
  // Type 1 (FSM), name and port must all match, so entries of the same name on other ports are
  // left alone. Only the first match is returned.
  for (auto& s : state.services)
    if (s.type == 1 && s.name == name && s.port == port) return &s;
  return nullptr;
}

void set_active(NsState& state, const std::string& name, NsRunning& run) {
  run.active = true;
  // A running entry without a server uses port 0, which matches only entries recorded with port 0.
  uint16_t port = run.server ? run.server->port() : 0;
  // Bit 15 marks the service active; the OR keeps the low 15 priority bits.
  if (NsService* s = running_service(state, name, port)) s->index_word |= 0x8000;
  // Every matching local entry goes to state 2, not just the first. Each local entry holds its own
  // copy of the service, so that copy is marked active too.
  for (auto& l : state.locals)
    if (l.service.name == name && l.service.port == port) {
      l.state = 2;
      l.service.index_word |= 0x8000;
    }
}

void finish_stop(NsState& state, const std::string& name) {
  auto it = state.running.find(name);
  if (it == state.running.end()) return;
  // The port is read before the server is stopped and the entry erased, because both lookups below
  // need it.
  uint16_t port = it->second.server ? it->second.server->port() : 0;
  for (auto& l : state.locals)
    if (l.service.name == name && l.service.port == port) l.state = 0;
  // Every matching FSM entry is removed; erase's returned iterator keeps the walk valid.
  for (auto s = state.services.begin(); s != state.services.end();) {
    if (s->type == 1 && s->name == name && s->port == port)
      s = state.services.erase(s);
    else
      ++s;
  }
  // The listener is closed here because other copies of the state may still share the server
  // object.
  if (it->second.server) it->second.server->stop();
  state.running.erase(it);
}

}  // namespace

// The checks run in a fixed order and the first failure gives the status: unknown name 1, a forced
// start_status, then 3, 4, 10, 11, and 2 when already running. A listener that fails to start also
// answers 1.
int ns_start_fsm(NsState& state, const FsmScenario& fsm, Journal* journal, const std::string& name,
                 bool launch, int64_t now) {
  const NsFileSystem* fs = state.find_fs(name);
  if (!fs) return 1;
  if (fs->start_status >= 0) return fs->start_status;
  if (!fs->configured) return 3;
  if (!fs->local) return 4;
  if (!fs->primary) return 10;
  if (!fs->ha_ok) return 11;
  if (state.running.count(name)) return 2;
  // The listener gets this name's scenario data and listens on the peer's own listen addresses.
  auto server = std::make_shared<FsmServer>(name, fsm.data_for(name), journal, state.listen);
  std::string error;
  if (!server->start(&error)) return 1;
  uint16_t port = server->port();
  NsFileSystem conf = *fs;

  NsService svc;
  svc.type = 1;
  svc.name = name;
  svc.port = port;
  svc.index_word = 0;  // standby, priority 0
  // Successive starts get increasing pids: 4000, 4001, and so on.
  svc.pid = state.next_pid++;
  svc.address = state.self_address();
  state.services.push_back(svc);

  // A new local entry replaces the one of an earlier run.
  for (auto l = state.locals.begin(); l != state.locals.end();) {
    // Only FSM local entries of this name are dropped, whatever their port, so a restart leaves
    // one entry for the name rather than one per run.
    if (l->service.name == name && l->service.type == 1)
      l = state.locals.erase(l);
    else
      ++l;
  }
  NsLocalEntry local;
  local.service = svc;
  // The entry starts in standby (1); set_active moves it to 2, either now or later.
  local.state = 1;
  local.flags = launch ? 0x100 : 0;
  state.locals.push_back(local);

  NsRunning run;
  run.server = std::move(server);
  run.started_ms = now;
  run.launched = launch;
  // placed refers to the map's copy, so set_active marks the stored entry. The count check above
  // ensures the name was not already present.
  NsRunning& placed = state.running[name] = run;
  // With no start delay, an auto-activating FSM is active at once. Otherwise ns_state_advance
  // activates it once started_ms + start_delay_ms is reached.
  if (conf.auto_activate && conf.start_delay_ms <= 0) set_active(state, name, placed);
  return 0;
}

int ns_stop_fsm(NsState& state, const std::string& name, int64_t now, uint16_t port) {
  const NsFileSystem* fs = state.find_fs(name);
  // This clearing runs before any return, so it happens even when no FSM is running.
  if (fs && fs->stop_status == 0) {
    // Entries with a running FSM behind them are left to that FSM.
    auto it = state.running.find(name);
    const uint16_t running_port =
        it != state.running.end() && it->second.server ? it->second.server->port() : 0;
    // A port of 0 matches any port. Entries on the running FSM's own port are excluded.
    auto listed = [&](const NsService& s) {
      return s.type == 1 && s.name == name && (port == 0 || s.port == port) &&
             !(running_port != 0 && s.port == running_port);
    };
    for (auto& l : state.locals)
      if (listed(l.service)) l.state = 0;
    std::erase_if(state.services, listed);
  }
  // A forced stop_status never touches the running FSM.
  if (fs && fs->stop_status >= 0) return fs->stop_status;
  auto it = state.running.find(name);
  // A pending delayed stop also answers 1, so a second stop does not move the deadline.
  if (it == state.running.end() || it->second.stop_at_ms >= 0) return 1;
  // A name with no file system entry stops at once.
  int delay = fs ? fs->stop_delay_ms : 0;
  if (delay <= 0) {
    finish_stop(state, name);
  } else {
    // With now 1000 and stop_delay_ms 250, stop_at_ms is 1250; ns_state_advance ends the FSM at
    // its first call with now >= 1250.
    it->second.stop_at_ms = now + delay;
  }
  return 0;
}

int ns_activate_fsm(NsState& state, const std::string& name) {
  const NsFileSystem* fs = state.find_fs(name);
  // internal_only is checked first, so it answers 6 even when no FSM runs.
  if (fs && fs->internal_only) return 6;
  auto it = state.running.find(name);
  // A stopping FSM cannot be activated.
  if (it == state.running.end() || it->second.stop_at_ms >= 0) return 1;
  set_active(state, name, it->second);
  return 0;
}

void ns_state_advance(NsState& state, const FsmScenario& fsm, Journal* journal, int64_t now) {
  if (!state.booted) {
    state.booted = true;
    // booted is set before the loop, so run_at_start file systems are started only once per state.
    // They start with launch false, and a failed start is skipped without a status.
    for (size_t i = 0; i < state.file_systems.size(); ++i) {
      NsFileSystem fs = state.file_systems[i];
      if (!fs.run_at_start) continue;
      if (ns_start_fsm(state, fsm, journal, fs.name, false, now) == 0) {
        auto it = state.running.find(fs.name);
        // Boot-started FSMs become active at once, whatever their start_delay_ms.
        if (it != state.running.end() && fs.auto_activate) set_active(state, fs.name, it->second);
      }
    }
  }
  // Names are collected first and finished after the loop, because finish_stop erases from running
  // and would invalidate the loop's iterator.
  std::vector<std::string> ending;
  for (auto& [name, run] : state.running) {
    // A stopping FSM is never activated.
    if (run.stop_at_ms >= 0) {
      if (now >= run.stop_at_ms) ending.push_back(name);
      continue;
    }
    if (run.active) continue;
    const NsFileSystem* fs = state.find_fs(name);
    // An FSM with started_ms 1000 and start_delay_ms 500 becomes active at the first call with now
    // >= 1500.
    if (fs && fs->auto_activate && now >= run.started_ms + fs->start_delay_ms)
      set_active(state, name, run);
  }
  for (const auto& name : ending) finish_stop(state, name);
}

// Only the listeners are closed and the map emptied; service and local entries stay as they stand.
void ns_stop_all(NsState& state) {
  for (auto& [name, run] : state.running)
    if (run.server) run.server->stop();
  state.running.clear();
}

}  // namespace xrpeer
