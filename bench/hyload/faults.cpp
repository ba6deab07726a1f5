// The fault schedule of the load run; see faults.h.
//
// Codes: a reply with another magic word or mark, or longer than the caller's
// buffer, is 22; a peer that closes in the middle of a reply 10054; one that
// stays silent, or trickles its reply for longer than the time-out, 10060; an
// error reply its own code. The name-server list reports them negated, the
// client list negated, the quota read as they are; the calls that report only
// success or failure give -1. A connect that cannot get through the port
// mapper, the authentication, the FSM locate or the administration tap gives
// -113.
#include "hyload/faults.h"

#include <cstdio>
#include <cstdlib>

#include "libhyadmin/hyadmin.h"

namespace hyload {

namespace {

// Placeholder in a fault's lines for the trickle interval, chosen so that
// a reply of the size after it takes twice the time-out.
constexpr const char* kTrickle = "{trickle:";

const std::vector<Fault>& table() {
  static const std::vector<Fault> kFaults = {
      // The name server's entry request (command 36).
      {"ns 36 close", "ns.cmd 36 close-after 10", {kNSListFsm, kNSFsmLocate}, -10054, nullptr},
      {"ns 36 wrong magic", "ns.cmd 36 wrong-magic", {kNSListFsm, kNSFsmLocate}, -22, nullptr},
      {"ns 36 oversize", "ns.cmd 36 oversize 4096", {kNSListFsm, kNSFsmLocate}, -22, nullptr},
      {"ns 36 stall", "ns.cmd 36 silent", {kNSListFsm, kNSFsmLocate}, -10060, nullptr},
      {"ns 36 trickle", "ns.cmd 36 trickle {trickle:1024}", {kNSListFsm, kNSFsmLocate}, -10060,
       nullptr},
      {"ns 36 bad mark", "ns.cmd 36 bad-mark", {kNSListFsm, kNSFsmLocate}, -22, nullptr},
      {"ns 36 error 5", "ns.cmd 36 error 5", {kNSListFsm, kNSFsmLocate}, -5, nullptr},
      // The FSM's client list (request 22).
      {"fsm 22 wrong magic", "fsm.req * 22 wrong-magic", {kGetClientList}, -22, nullptr},
      {"fsm 22 close", "fsm.req * 22 close-after 30", {kGetClientList}, -10054, nullptr},
      {"fsm 22 trickle", "fsm.req * 22 trickle {trickle:1160}", {kGetClientList}, -10060, nullptr},
      {"fsm 22 oversize", "fsm.req * 22 oversize 8192", {kGetClientList}, -22, nullptr},
      {"fsm 22 stall", "fsm.req * 22 silent", {kGetClientList}, -10060, nullptr},
      {"fsm 22 error 5", "fsm.req * 22 error 5", {kGetClientList}, -5, nullptr},
      // The FSM's quota request (13), after a good status request.
      {"fsm 13 oversize", "fsm.req * 13 oversize 8192", {kGetUserQuota}, 22, nullptr},
      {"fsm 13 close", "fsm.req * 13 close-after 30", {kGetUserQuota}, 10054, nullptr},
      {"fsm 13 wrong magic", "fsm.req * 13 wrong-magic", {kGetUserQuota}, 22, nullptr},
      {"fsm 13 trickle", "fsm.req * 13 trickle {trickle:320}", {kGetUserQuota}, 10060, nullptr},
      {"fsm 13 stall", "fsm.req * 13 silent", {kGetUserQuota}, 10060, nullptr},
      {"fsm 13 error 5", "fsm.req * 13 error 5", {kGetUserQuota}, 5, nullptr},
      // The FSM's status request (2), which the stripe-group and quota reads
      // make first, a connect to a held FSM slot uses as its ping, and the
      // client list makes after its end: a list whose closing status request
      // fails is refused as read out of step (-22); an error reply read whole
      // is that request's own answer.
      {"fsm 2 stall", "fsm.req * 2 silent", {kFSMStat, kStripeGroupStat, kGetUserQuota}, -1,
       nullptr,
       {{kGetClientList, -22}}},
      {"fsm 2 wrong magic", "fsm.req * 2 wrong-magic", {kFSMStat, kStripeGroupStat, kGetUserQuota},
       -1, nullptr,
       {{kGetClientList, -22}}},
      {"fsm 2 close", "fsm.req * 2 close-after 10", {kFSMStat, kStripeGroupStat, kGetUserQuota},
       -1, nullptr,
       {{kGetClientList, -22}}},
      {"fsm 2 oversize", "fsm.req * 2 oversize 8192", {kFSMStat, kStripeGroupStat, kGetUserQuota},
       -1, nullptr,
       {{kGetClientList, -22}}},
      {"fsm 2 trickle", "fsm.req * 2 trickle {trickle:96}",
       {kFSMStat, kStripeGroupStat, kGetUserQuota}, -1, nullptr,
       {{kGetClientList, -22}}},
      {"fsm 2 error 5", "fsm.req * 2 error 5", {kFSMStat, kStripeGroupStat, kGetUserQuota}, -1,
       nullptr},
      // The way in: port mapper, authentication, FSM locate and tap.
      // The client holds the secret, so a peer that says authentication is
      // not required is refused.
      {"auth not required", "auth off", {kNSConnect, kFSMConnect}, -113, "Authentication Failed"},
      {"pmap greeting zero", "pmap.greeting zero", {kNSConnect, kFSMConnect}, -113,
       "may be stopped"},
      {"auth refused", "auth refuse", {kNSConnect, kFSMConnect}, -113, "Authentication Failed"},
      {"pmap not listening", "pmap.listen off", {kNSConnect, kFSMConnect}, -113, "may be stopped"},
      {"auth wrong answer", "auth.fault wrong-answer", {kNSConnect, kFSMConnect},
       -113, "Authentication Failed"},
      {"auth stall", "auth.fault silent", {kNSConnect, kFSMConnect}, -113,
       "Authentication Failed"},
      {"pmap reply other", "pmap.reply other", {kNSConnect, kFSMConnect}, -113, "may be stopped"},
      {"auth echo", "auth.fault echo", {kNSConnect, kFSMConnect}, -113,
       "Authentication Failed"},
      {"auth replay", "auth.fault replay", {kNSConnect, kFSMConnect}, -113,
       "Authentication Failed"},
      {"auth bad version", "auth.fault bad-version", {kNSConnect, kFSMConnect},
       -113, "Authentication Failed"},
      {"auth close", "auth.fault close", {kNSConnect, kFSMConnect}, -113,
       "Authentication Failed"},
      {"auth trickle", "auth.fault trickle", {kNSConnect, kFSMConnect}, kAnyHandle,
       nullptr},
      {"pmap greeting stall", "pmap.greeting none", {kNSConnect, kFSMConnect}, -113,
       "may be stopped"},
      {"pmap reply port 0", "pmap.reply port0", {kNSConnect, kFSMConnect}, -113, "may be stopped"},
      {"pmap reply stall", "pmap.reply stall20", {kNSConnect, kFSMConnect}, -113, "may be stopped"},
      {"fsm locate stall", "ns.cmd 140 silent", {kFSMConnect}, -113, nullptr},
      {"fsm tap close", "fsm.req * 7 close-after 0", {kFSMConnect}, -113, nullptr},
  };
  return kFaults;
}

int find(const char* name) {
  const auto& all = table();
  for (size_t i = 0; i < all.size(); ++i)
    if (std::string(all[i].name) == name) return int(i);
  fprintf(stderr, "hyadmin_load: no fault named %s\n", name);
  abort();
}

// The rows of the schedule. A row has at most one fault of each lane, and
// never the quota and status faults together (the quota read makes a status
// request first, which would hide the quota fault). Faults of requests reach
// the connections open when the row starts; a fault of the way in, the
// connects of those that a request fault closed. A fault that holds a slot
// or the connection table for a time-out (a stalled or trickled request, a
// stalled way in) holds up every connect behind it, so no fault of the way
// in shares its row. A closing status request (request 2) ends connections
// before any other request on them can meet its own fault, so the other
// closing faults of requests have rows without it.
const std::vector<std::vector<const char*>>& rows() {
  static const std::vector<std::vector<const char*>> kRows = {
      {"ns 36 close", "fsm 22 wrong magic", "fsm 13 oversize", "auth not required"},
      {"ns 36 wrong magic", "fsm 2 close", "pmap greeting zero"},
      {"ns 36 oversize", "fsm 22 oversize", "fsm 13 close", "auth refused"},
      {"ns 36 bad mark", "fsm 22 close", "fsm 13 wrong magic", "pmap not listening"},
      {"ns 36 error 5", "fsm 2 wrong magic", "auth wrong answer"},
      {"fsm 22 error 5", "fsm 13 error 5", "pmap reply other"},
      {"fsm 2 oversize", "auth echo"},
      {"fsm 2 error 5", "auth replay"},
      {"auth bad version"},
      {"auth close"},
      {"auth trickle"},
      {"pmap reply port 0"},
      {"fsm tap close"},
      {"fsm 22 stall", "fsm 13 trickle"},
      {"fsm 22 trickle", "fsm 13 stall"},
      {"fsm 2 stall"},
      {"fsm 2 trickle"},
      {"ns 36 stall"},
      {"ns 36 trickle"},
      {"auth stall"},
      {"fsm locate stall"},
      {"pmap reply stall"},
      {"pmap greeting stall"},
  };
  return kRows;
}

// Expands the trickle placeholders: an interval that makes the reply size
// after the colon take twice the time-out.
std::string expand(const std::string& lines, int timeout_s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = lines.find(kTrickle, pos);
    if (at == std::string::npos) break;
    size_t end = lines.find('}', at);
    int size = std::stoi(lines.substr(at + 9, end - at - 9));
    int ms = (2 * timeout_s * 1000 + size - 1) / size;
    out += lines.substr(pos, at - pos) + std::to_string(ms < 1 ? 1 : ms);
    pos = end + 1;
  }
  return out + lines.substr(pos);
}

}  // namespace

const char* op_name(Op op) {
  static const char* const kNames[kOpCount] = {
      "NSConnect",       "NSDisconnect",   "NSListFsm",         "NSFsmLocate",
      "NSGetDisks",      "NSListLocalFsm", "FSMConnect",        "FSMDisconnect",
      "FSMStat",         "StripeGroupStat", "GetClientList",    "GetUserQuota",
      "QosStat",         "FSMGetDebug",    "GetBrlsState",      "FSGetProxyServers"};
  return kNames[op];
}

const std::vector<Fault>& faults() { return table(); }

std::vector<Phase> schedule(int count) {
  // Each row follows a clean phase, in which the connections that the row
  // before closed open again.
  std::vector<Phase> cycle;
  for (const auto& row : rows()) {
    cycle.push_back(Phase{});
    Phase p;
    for (const char* name : row) p.on.push_back(find(name));
    cycle.push_back(p);
  }
  std::vector<Phase> out;
  for (int i = 0; i < count; ++i) out.push_back(cycle[size_t(i) % cycle.size()]);
  return out;
}

std::string scenario_text(const Phase& phase, int fsm_count, int timeout_s) {
  std::string text = "# hyadmin_load\n";
  char line[64];
  for (int i = 1; i <= fsm_count; ++i) {
    snprintf(line, sizeof line, "ns.fs fs%02d running=1\n", i);
    text += line;
  }
  text += "auth required\n";
  text += "ns.disk label=load path=/dev/sdb raw=sdb sectors=2097152 s2=SN01 s7=VENDOR\n";
  for (int f : phase.on) text += expand(faults()[size_t(f)].lines, timeout_s) + "\n";
  return text;
}

bool always_allowed(Op op, int r) {
  switch (op) {
    case kNSConnect:
    case kFSMConnect:
      return (r >= 0 && r < ADMIN_MAX_CONNECTIONS) || r == ADMIN_CONNECT_TABLE_FULL;
    case kNSDisconnect:
    case kFSMDisconnect:
      return r == 0;
    case kNSListFsm:
    case kNSFsmLocate:
      return r == 0 || r == -10057;
    case kNSGetDisks:
    case kNSListLocalFsm:
    case kFSMStat:
    case kStripeGroupStat:
    case kQosStat:
    case kFSMGetDebug:
      return r == 0 || r == -1;
    case kGetBrlsState:
      return r == 1 || r == -1;
    case kGetClientList:
      return r == 2 || r == -10057;
    case kGetUserQuota:
      return r == 0 || r == -1 || r == 10057;
    case kFSGetProxyServers:
      return r == 2 || r == -1;
    case kOpCount:
      break;
  }
  return false;
}

bool is_success(Op op, int r) {
  switch (op) {
    case kNSConnect:
    case kFSMConnect:
      return r >= 0 && r < ADMIN_MAX_CONNECTIONS;
    case kGetBrlsState:
      return r == 1;
    case kGetClientList:
    case kFSGetProxyServers:
      return r == 2;  // the stand-in FSM's two clients and two proxy servers
    default:
      return r == 0;
  }
}

}  // namespace hyload
