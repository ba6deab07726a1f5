// The fault schedule of the administration library's load run: the peer's
// fault knobs, which library calls each one reaches, and the result each of
// those calls must give while it is on.
//
// Knobs come in lanes; a lane is one place of the protocol (the name server's
// entry request, the FSM's client list, quota and status requests, and the
// way in: port mapper, authentication, FSM locate and tap). A phase switches
// at most one knob of each lane on and the others off. The schedule takes
// turns: a clean phase (every knob off), a row of faults, and starts over
// when the table is used up. Everything here is a constant table.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hyload {

// The library calls the load run makes.
enum Op {
  kNSConnect,
  kNSDisconnect,
  kNSListFsm,
  kNSFsmLocate,
  kNSGetDisks,
  kNSListLocalFsm,
  kFSMConnect,
  kFSMDisconnect,
  kFSMStat,
  kStripeGroupStat,
  kGetClientList,
  kGetUserQuota,
  kQosStat,
  kFSMGetDebug,
  kGetBrlsState,
  kFSGetProxyServers,
  kOpCount
};

const char* op_name(Op op);

// Any handle of 0..19 that a connect returns.
constexpr int kAnyHandle = 1000;

// One fault knob of the peer.
struct Fault {
  const char* name;       // as the report shows it
  const char* lines;      // scenario lines that switch it on
  std::vector<Op> ops;    // the calls it reaches
  int code;               // what those calls give (kAnyHandle: a connect that succeeds)
  const char* text;       // a connect's failure text must hold this (null: not checked)
  // Other calls it reaches through a request of theirs, with what they give.
  std::vector<std::pair<Op, int>> also = {};
};

// Every fault of the schedule, in the order of their first phase.
const std::vector<Fault>& faults();

// One phase: the faults (indexes into faults()) switched on.
struct Phase {
  std::vector<int> on;
};

// The first `count` phases of the schedule.
std::vector<Phase> schedule(int count);

// The scenario file of a phase: the name server's state (fsm_count running
// file systems and a disk) and the phase's knob lines; a trickle is slow
// enough to take twice the time-out of timeout_s seconds.
std::string scenario_text(const Phase& phase, int fsm_count, int timeout_s);

// The results a call may give whatever the peer does: a success, a full
// table, a slot whose connection another caller's failure dropped.
bool always_allowed(Op op, int result);
// A success of the call: a handle, or the call's own good result.
bool is_success(Op op, int result);

}  // namespace hyload
