// xrfs-standin: runs the stand-in cluster peer (port mapper and name server)
// from a scenario file until interrupted.
//
//   xrfs-standin --root DIR --scenario FILE [--pmap-port P] [--ns-port N]
//                [--listen ADDR]... [--scan-disks]
//   xrfs-standin --help
//
// DIR must be a folder and FILE a readable scenario file, and a scenario
// that requires authentication needs a readable secret (the first line of
// DIR/config/.auth_secret): otherwise the peer says which and does not start
// (exit code 1; 2 for a wrong command line, whose first line names the
// argument refused and why).
//
// The port mapper listens on P (5164 unless given), the name server on N (an
// ephemeral port unless given); both on 127.0.0.1 and ::1, or on the
// addresses of --listen (repeatable), where the FSMs it starts listen too; the
// first of them that is not a loopback address is the host's own address in
// the name server's replies. With --scan-disks
// the name server's disk list is this host's labelled disks (the device map
// of XRFS_DEVMAP, found as the disk library finds them), scanned at start
// and again at each request with the refresh flag; the host it plays has the
// filter driver installed (its drive list is made when missing). The ports are
// printed on standard output once the peer listens (a peer whose line
// cannot be written stops, exit code 1); what the scan logs goes to standard
// error. Each FSM the name server
// starts gets a listener of its own on an ephemeral port, which the name
// server's locate and list replies announce.
//
// With XRFS_END_WITH_PARENT naming its parent's pid (a script that has no
// PID namespace of its own to end what it started), the peer ends with that
// parent (SIGKILL), and at once when the parent is gone already.
//
// SIGHUP reads the scenario file again and takes its misbehaviour while the
// peer runs: the authentication lines, the port-mapper lines, the ns.cmd lines
// and the fsm. lines (the FSMs already running serve them from their next
// request). The name server's state (file systems, services, disks, running
// FSMs) carries on; its lines are read only at start. Each reload prints
// "xrfs-standin: scenario reloaded" on standard output, or a message on
// standard error when the file cannot be read or understood, or requires
// authentication without a readable secret (the peer then keeps what it had).
//
// The scenario file (its full syntax is in standins/cluster/scenario.h) holds
// the authentication mode and fault knobs, the name server's state and what
// its FSMs serve, for example:
//
//   auth off
//   ns.fs demo running=1              # an FSM running and active from the start
//   ns.fs spare auto-activate=0       # started on request, then standby
//   ns.fs remote local=0              # a start answers "FSM not local"
//   ns.service 1 other-fs port=7100 priority=1 addr=::1
//   ns.disk label=demo path=/dev/sdb raw=sdb sectors=2097152 s2=SN01 s7=VENDOR
//   ns.hostname 127.0.0.1 localhost
//   ns.hostid 0x0011223344ff
//   ns.cmd 2062 unsupported           # only the older disk-list forms
//   fsm.sg demo data1 total=1000 free=400
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "disk_scan.h"
#include "standins/cluster/nskey.h"
#include "standins/cluster/peer.h"
#include "winsim/checked_output.h"
#include "winsim/cmdline.h"

namespace {

// The program's log: what the libraries it runs hand to the syslog hook (the
// disk scan's notices) goes to standard error as "xrfs-standin: <level>:
// <text>", one line each.
void standin_syslog(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  const char* prefix = syslog_level_prefix(level);
  fprintf(stderr, "xrfs-standin: %s%s%s\n", prefix, *prefix ? ": " : "", text);
}

const char kUsage[] =
    "usage: xrfs-standin --root DIR --scenario FILE [--pmap-port P] [--ns-port N] "
    "[--listen ADDR]... [--scan-disks]\n";

int refuse(const std::string& why) {
  winsim::cmdline_refuse("xrfs-standin", why, kUsage);
  return 2;
}

// A scenario the peer can serve: read whole, and with a readable secret when
// it requires authentication. False with *error.
bool load_servable(const std::string& path, const std::string& root, xrpeer::Scenario* out,
                   std::string* error) {
  xrpeer::Scenario sc;
  if (!xrpeer::load_scenario_file(path, &sc, error)) return false;
  if (sc.auth == xrpeer::AuthMode::Required) {
    uint32_t key[16];
    std::string why;
    bool readable = xrpeer::peer_key_block(root, key, &why);
    volatile uint32_t* wipe = key;
    for (int i = 0; i < 16; ++i) wipe[i] = 0;
    if (!readable) {
      *error = path + ": authentication required, but the secret cannot be read: " + why;
      return false;
    }
  }
  *out = sc;
  return true;
}

// A port number in decimal digits only (no sign, blank or other base).
bool parse_port(const char* text, uint16_t* port) {
  const size_t n = strlen(text);
  if (n == 0 || n > 5 || strspn(text, "0123456789") != n) return false;
  const long v = strtol(text, nullptr, 10);
  if (v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The signal follows the parent's thread; a parent that ended before it
  // was set has left this process to another parent.
  if (const char* parent = getenv("XRFS_END_WITH_PARENT"); parent && *parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(getppid()) != parent) return 1;
  }
  // Logging first: the disk scan logs from its first call.
  lib_hooks.syslog_hook = standin_syslog;
  xrpeer::PeerOptions opt;
  opt.pmap_port = 5164;
  std::string scenario_path;
  bool scan_disks = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return winsim::exit_code_checked("xrfs-standin", 0);
    }
    if (a == "--scan-disks") {
      scan_disks = true;
      continue;
    }
    const char* what = a == "--root"        ? "a folder (the peer's installation root)"
                       : a == "--scenario"  ? "a scenario file"
                       : a == "--pmap-port" ? "a port number (0 to 65535)"
                       : a == "--ns-port"   ? "a port number (0 to 65535)"
                       : a == "--listen"    ? "an address"
                                            : nullptr;
    if (!what) return refuse(a.rfind("-", 0) == 0 ? winsim::cmdline_unknown_option(a)
                                                  : winsim::cmdline_extra(a));
    if (i + 1 >= argc || !*argv[i + 1]) return refuse(winsim::cmdline_needs_value(a, what));
    const char* v = argv[++i];
    if (a == "--root") {
      opt.root = v;
    } else if (a == "--scenario") {
      scenario_path = v;
    } else if (a == "--pmap-port" || a == "--ns-port") {
      if (!parse_port(v, a == "--pmap-port" ? &opt.pmap_port : &opt.ns_port))
        return refuse(winsim::cmdline_bad_value(a, v, what));
    } else {
      xrpeer::NsAddress addr{};
      if (!xrpeer::ns_parse_address(v, &addr)) return refuse(winsim::cmdline_bad_value(a, v, what));
      opt.listen.push_back(addr);
    }
  }
  if (opt.root.empty()) return refuse("no --root DIR given");
  if (scenario_path.empty()) return refuse("no --scenario FILE given");
  struct stat st;
  if (stat(opt.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse("--root " + winsim::cmdline_shown(opt.root) + ": no such folder");
  std::string error;
  if (!load_servable(scenario_path, opt.root, &opt.scenario, &error)) {
    fprintf(stderr, "xrfs-standin: %s\n", error.c_str());
    return 1;
  }
  if (scan_disks) {
    install_filter_service_key();
    opt.scan_disks = scan_host_disks;
    opt.scenario.ns.disks.disks = scan_host_disks();
  }
  // The signals are taken by sigwait below; the peer's threads, started
  // after this, inherit the mask and never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  xrpeer::ClusterPeer peer(opt);
  if (!peer.start(&error)) {
    fprintf(stderr, "xrfs-standin: %s\n", error.c_str());
    return 1;
  }
  std::string where;
  for (const auto& a : peer.addresses()) where += (where.empty() ? "" : " ") + xrpeer::ns_address_text(a);
  printf("xrfs-standin: port mapper on port %u, name server on port %u (%s), authentication %s\n",
         peer.pmap_port(), peer.ns_port(), where.c_str(), xrpeer::auth_mode_name(opt.scenario.auth));
  // Nobody learns the ports of a peer whose line did not go out: it stops.
  if (!winsim::stdout_written("xrfs-standin")) {
    peer.stop();
    return 1;
  }
  int code = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0 || sig != SIGHUP) break;
    xrpeer::Scenario fresh;
    if (!load_servable(scenario_path, opt.root, &fresh, &error)) {
      fprintf(stderr, "xrfs-standin: %s; the scenario stays as it was\n", error.c_str());
      fflush(stderr);
      continue;
    }
    peer.reload_knobs(fresh);
    printf("xrfs-standin: scenario reloaded\n");
    if (!winsim::stdout_written("xrfs-standin")) code = 1;
  }
  peer.stop();
  return code;
}
