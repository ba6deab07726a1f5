// What the stand-in name server knows and keeps: its state model.
//
// NsState holds the file systems configured on the peer's host (with the
// conditions that make a start fail and the delays of start, activation and
// stop), the service list (FSM entries and other services, of this host and of
// others; this host's own at its own address, ::ffff:127.0.0.1 unless the
// peer listens on another), the member hosts whose FSMs it lists too, the
// list of local processes, the disk list with its generation, the proxy
// connections, the host names of command 37, the host ids of command 17, the
// name identifiers of 38, the file-system list of 39 and the word of 41.
// Starting an FSM (ns_start_fsm) spawns a stand-in FSM listener (fsm.h) and
// adds a service entry and a local entry; stopping it ends the local entry,
// removes the service entry and closes the listener once the stop delay has
// passed. Timed changes are applied by ns_state_advance, which the name
// server calls before it answers each command.
//
// NsState is part of the peer's Scenario (scenario.h): a scenario gives the
// initial state, and the peer's own copy, guarded by the peer's mutex, is the
// state the commands change. The running FSM listeners are shared by copies
// of the state (a snapshot keeps a stopped listener object alive, never its
// port); they are closed when the FSM stops or the last copy goes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xrpeer {

class FsmServer;
class Journal;
struct FsmScenario;

using NsAddress = std::array<uint8_t, 16>;
// ::ffff:127.0.0.1, the address of the peer's own services.
NsAddress ns_loopback_v4();
// ::1
NsAddress ns_loopback_v6();
// Parses an IPv4 or IPv6 text (IPv4 held as ::ffff:a.b.c.d).
bool ns_parse_address(const std::string& text, NsAddress* out);
// The text form: dotted for IPv4-mapped addresses.
std::string ns_address_text(const NsAddress& address);
bool ns_is_v4_mapped(const NsAddress& address);
// ::ffff:127.0.0.0/8 or ::1.
bool ns_is_loopback(const NsAddress& address);

// One file system the name server may start.
struct NsFileSystem {
  std::string name;
  bool configured = true;     // false: known, not configured here (start: 3)
  bool local = true;          // false: not local (start: 4)
  bool primary = true;        // false: this host is not primary (start: 10)
  bool ha_ok = true;          // false: HA timers mis-configured (start: 11)
  int start_delay_ms = 0;     // standby this long after a start
  bool auto_activate = true;  // active once the start delay passed
  int stop_delay_ms = 0;      // a stop takes this long
  bool internal_only = false; // activate answers 6 "internal use only"
  bool run_at_start = false;  // running (and active) when the peer starts
  int start_status = -1;      // >= 0: a start or launch answers this status
  int stop_status = -1;       // >= 0: a stop answers this status
  bool from_config = false;   // known from its configuration file (fs_config.h)
};

// One entry of the service list.
struct NsService {
  uint16_t type = 1;          // 1 FSM; 8 process, 9 daemon, ...
  std::string name;
  uint16_t port = 0;
  uint16_t index_word = 0;    // FSM: bit 15 active, low 15 bits priority
  uint32_t pid = 0;
  NsAddress address = ns_loopback_v4();
};

// One entry of the local process list (command 28).
struct NsLocalEntry {
  NsService service;
  uint16_t state = 2;         // 2 running and active, 1 standby, 0 ended
  uint16_t state2 = 0;
  uint32_t word316 = 0;
  uint16_t flags = 0;         // 0x100 launched
  uint8_t raw322[2] = {0, 0}; // sent as they stand
  uint32_t word324 = 0, word328 = 0, word332 = 0, word336 = 0;
  uint16_t word340 = 0;
  uint32_t word344 = 0;
};

struct NsDisk {
  uint32_t w4 = 0, w8 = 0;
  uint32_t path_flags = 0x4;
  uint64_t sectors = 0;
  uint32_t w24 = 0, w28 = 0;
  uint8_t b32 = 0, b33 = 0, b34 = 0;
  uint32_t sector_size = 512;
  // Packed in this order: label, s2, device_path, raw_device, s5, s6, s7, s8.
  std::string label, s2, device_path, raw_device, s5, s6, s7, s8;
};

// Malformed replies of the disk list, applied to one entry of each page.
enum class DiskFault {
  None,
  LengthPastEnd,  // the entry's length runs past the reply
  LengthShort,    // the entry's length is below the fixed part
  Unterminated,   // the entry's last string has no terminator within it
  CountTooHigh,   // the count says one entry more than the reply holds
};

struct NsDiskList {
  std::vector<NsDisk> disks;
  uint32_t generation = 1;
  bool has_rescan = false;        // a refresh finds rescan (else the same list)
  std::vector<NsDisk> rescan;
  int bump_after_pages = -1;      // >= 0: the generation moves once, after this many pages
  bool endless = false;           // every index has disks (the list never ends)
  DiskFault fault = DiskFault::None;
  int fault_entry = 0;            // entry of the page the fault is applied to
  int pages_served = 0;           // pages answered so far
};

struct NsProxyConn {
  uint8_t words[16] = {};         // sent as they stand
  NsAddress address = ns_loopback_v4();
  uint16_t word344 = 0;
  uint32_t word348 = 0;
  uint64_t value360 = 0, value368 = 0;
  std::string name;
};

struct NsFsListEntry {
  std::string name;               // at most 63 characters are sent
  uint64_t value = 0;
};

// A running FSM (runtime only).
struct NsRunning {
  std::shared_ptr<FsmServer> server;
  int64_t started_ms = 0;
  int64_t stop_at_ms = -1;        // >= 0: stopping, ends at this time
  bool active = false;
  bool launched = false;          // started by 2075
};

struct NsState {
  std::vector<NsFileSystem> file_systems;
  std::vector<NsService> services;   // the service list, in order
  std::vector<NsLocalEntry> locals;  // the local process list, in order
  bool endless_services = false;     // every index past the list repeats its last entry
  bool endless_locals = false;

  NsDiskList disks;

  std::vector<NsProxyConn> proxies;
  int proxy_change_at = -1;          // >= 0: the request for this index answers 8, once

  std::map<NsAddress, std::string> host_names;  // command 37
  std::vector<std::string> host_ids;            // command 17 ("0x" + 12 digits), at most 10
  std::map<std::string, std::pair<uint64_t, uint32_t>> name_ids;  // command 38

  std::vector<NsFsListEntry> fs_list;  // command 39
  uint32_t fs_list_generation = 1;
  uint16_t fs_list_state = 16;        // 16 filled; 4 or 8 empty
  int fs_list_total = -1;             // >= 0: the total sent, whatever the list holds

  uint32_t word41 = 0;                 // command 41

  // The other hosts whose name servers this one asks for their FSM entries
  // (ns_members.h); their entries follow this host's own in the service
  // list and the locate replies.
  std::vector<NsAddress> members;

  // The addresses the peer listens on (PeerOptions::listen; set by the peer,
  // not by a scenario); FSMs listen there too.
  std::vector<NsAddress> listen;
  // The host's own address in service and local entries: the first listen
  // address that is not a loopback address, else ::ffff:127.0.0.1.
  NsAddress self_address() const;

  // Runtime.
  std::map<std::string, NsRunning> running;
  bool booted = false;                 // run_at_start file systems were started
  uint32_t next_pid = 4000;

  const NsFileSystem* find_fs(const std::string& name) const;
};

// Milliseconds of the stand-in's monotonic clock.
int64_t ns_now_ms();

// Applies the timed changes due at now: FSMs of run_at_start file systems are
// started once, started FSMs become active after their start delay (when they
// activate themselves), stops whose delay passed end the local entry, remove
// the service entry and close the listener. Caller holds the peer's mutex.
void ns_state_advance(NsState& state, const FsmScenario& fsm, Journal* journal, int64_t now);

// Start (or launch) of an FSM; returns the reply status (0 started).
int ns_start_fsm(NsState& state, const FsmScenario& fsm, Journal* journal, const std::string& name,
                 bool launch, int64_t now);
// Stop of the FSM of name (port: the stop's port field, 0 for any); returns
// the reply status (0 stopping, 1 no FSM). A stop whose status the file
// system forces to 0 ends the FSM entries of that name (and port) that the
// service list holds without a running FSM behind them: the FSM they stand
// for has stopped, so they are no longer listed (a running one is left as
// it is).
int ns_stop_fsm(NsState& state, const std::string& name, int64_t now, uint16_t port = 0);
// Activate; returns the reply status (0 activated, 1 not found, 6 internal use only).
int ns_activate_fsm(NsState& state, const std::string& name);
// Closes every running listener (the peer is stopping or the state is dropped).
void ns_stop_all(NsState& state);

}  // namespace xrpeer
