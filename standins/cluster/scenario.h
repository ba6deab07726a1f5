// What the stand-in cluster peer is and how it misbehaves: its scenario.
//
// A Scenario holds the authentication mode and the fault knobs of the port
// mapper, of the authentication exchange and of each name-server command, the
// name server's state (ns_state.h: file systems, services, disks, ...) and
// what the stand-in FSMs serve (fsm_scenario.h).
// Tests build one in C++; the xrfs-standin program reads one from a small
// line-based text file (parse_scenario). A Scenario is a plain value: the peer
// keeps its own copy under its lock (ClusterPeer::update_scenario).
//
// Scenario file: one setting per line, '#' starts a comment, words separated
// by blanks:
//   auth off|required|refuse
//   auth.fault none|silent|echo|replay|wrong-answer|bad-version|close|trickle
//   auth.status N                  (status of the query reply, overriding the mode)
//   pmap.listen on|off
//   pmap.greeting ok|none|zero
//   pmap.greeting-delay MS
//   pmap.reply ok|other|port0|stall20
//   ns.cmd CMD unsupported|error CODE|delay MS|close-after BYTES|wrong-magic|
//              bad-mark|oversize LENGTH|trickle MS|silent|status N|twice|
//              twice-paced
//              (length LENGTH is another name for oversize: the reply is cut
//              or zero-filled to LENGTH bytes)
// Several ns.cmd lines for one command combine (for example a delay and an
// error code).
//
// The name server's state (ns_state.h); KEY=VALUE pairs in any order, numbers
// decimal or 0x-hex, flags 0 or 1, addresses as IP text:
//   ns.fs NAME [configured=F] [local=F] [primary=F] [ha=F] [start-delay=MS]
//              [auto-activate=F] [stop-delay=MS] [internal=F] [running=F]
//              [start-status=N] [stop-status=N]
//   ns.service TYPE NAME [port=P] [priority=N] [active=F] [index=W] [pid=N] [addr=IP]
//              (index= sets the whole index word, for services of other types)
//   ns.local TYPE NAME [state=N] [state2=N] [flags=N] [raw322=N] [port=P]
//              [priority=N] [active=F] [pid=N] [addr=IP] [w316=N] [w324=N]
//              [w328=N] [w332=N] [w336=N] [w340=N] [w344=N]
//   ns.endless services|locals          every index past the list answers
//   ns.disk [label=T] [s2=T] [path=T] [raw=T] [s5=T] [s6=T] [s7=T] [s8=T]
//           [sectors=N] [sector-size=N] [flags=N] [w4=N] [w8=N] [w24=N] [w28=N]
//           [b32=N] [b33=N] [b34=N]
//   ns.disk-rescan ...                  (as ns.disk) a disk a refresh finds
//   ns.disk-generation N
//   ns.disk-bump-after PAGES            the generation moves once after PAGES pages
//   ns.disk-endless
//   ns.disk-fault none|length-past-end|length-short|unterminated|count-too-high [ENTRY]
//   ns.proxy NAME ADDR [w344=N] [w348=N] [v360=N] [v368=N] [words=HEX32]
//   ns.proxy-change-at INDEX            that index answers "list changed" once
//   ns.hostname ADDR NAME               command 37
//   ns.hostid ID                        command 17 (at most 10)
//   ns.member ADDR                      a member host: its name server's FSMs
//                                       are listed and located here too
//   ns.nameid NAME ID [WORD]            command 38
//   ns.fslist NAME VALUE                command 39
//   ns.fslist-generation N | ns.fslist-state N | ns.fslist-total N
//   ns.word41 N
// Lines starting with "fsm." describe the stand-in FSMs (fsm_scenario.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "standins/cluster/fsm_scenario.h"
#include "standins/cluster/ns_state.h"

namespace xrpeer {

enum class AuthMode { Off, Required, Refuse };

enum class AuthFault {
  None,
  Silent,       // answer the query, then never send the challenge
  Echo,         // send the client's own 40-byte record back as the response
  Replay,       // send the first response recorded on an earlier connection
  WrongAnswer,  // flip a bit of the answer to the client's nonce
  BadVersion,   // response with version 2 and a right answer
  Close,        // close right after the query reply
  Trickle,      // send the challenge one byte at a time
};

enum class PmapGreeting { Ok, None, ZeroWord };
enum class PmapReply { Ok, OtherForm, Port0, Stall20 };

struct PmapKnobs {
  bool listening = true;
  PmapGreeting greeting = PmapGreeting::Ok;
  int greeting_delay_ms = 0;
  PmapReply reply = PmapReply::Ok;
};

struct AuthKnobs {
  AuthFault fault = AuthFault::None;
  int status = -1;  // >= 0: status of the query reply whatever the mode
};

// Faults of the reply to one name-server command.
struct CommandKnob {
  bool unsupported = false;  // error flag 0xFF, code 1
  int error_code = 0;        // non-zero: error flag 0xFF with this code
  int delay_ms = 0;          // wait before replying
  bool silent = false;       // never reply (until the client closes)
  int close_after = -1;      // >= 0: send this many reply bytes, then close
  bool wrong_magic = false;  // first word 0xC0C1C2C4
  bool bad_mark = false;     // byte 4 is 0xC5
  uint32_t oversize = 0;     // non-zero: reply of this total length (cut or zero-filled)
  int trickle_ms = 0;        // send the reply one byte per interval
  int status = -1;           // >= 0: status word @28 of the reply
  // Every reply is sent twice, paced as a relay that forwards each reply
  // twice paces them: one message goes out per request (the copies push the
  // answers back one place each time), and a reply that ends a list (status
  // not 0) goes out with everything still held behind it.
  bool twice = false;
  // As twice, but the reply that ends a list is paced too: its copy goes out
  // only when the next request comes, as that request's answer.
  bool twice_paced = false;
};

struct Scenario {
  AuthMode auth = AuthMode::Off;
  AuthKnobs auth_knobs;
  PmapKnobs pmap;
  std::map<int, CommandKnob> commands;
  NsState ns;        // the name server's state
  FsmScenario fsm;   // what the FSMs it starts serve

  // The knob of a command, or a default one.
  CommandKnob command(int cmd) const;
};

// Parses a scenario text. Returns false with a message naming the line when a
// line cannot be understood; *out is then unchanged.
bool parse_scenario(const std::string& text, Scenario* out, std::string* error);
// Reads and parses a scenario file.
// Reads and parses the scenario file; false with *error ("cannot read PATH:
// why", or "PATH: line N: why") for anything but a regular file read whole
// and understood.
bool load_scenario_file(const std::string& path, Scenario* out, std::string* error);

const char* auth_mode_name(AuthMode mode);

}  // namespace xrpeer
