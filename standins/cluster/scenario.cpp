// Scenario text parsing; see scenario.h.
#include "standins/cluster/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "winsim/regular_file.h"

namespace xrpeer {

// A command without a line of its own gets a default knob, which asks no fault of its reply.
CommandKnob Scenario::command(int cmd) const {
  auto it = commands.find(cmd);
  return it == commands.end() ? CommandKnob{} : it->second;
}

const char* auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::Off:
      return "off";
    case AuthMode::Required:
      return "required";
    case AuthMode::Refuse:
      return "refuse";
  }
  return "?";
}

// The name server's state lines (ns_scenario.cpp).
bool parse_ns_line(const std::vector<std::string>& words, NsState* ns, std::string* why);

namespace {

// Base 0 lets strtol take decimal, 0x-hex or leading-0 octal; the whole word must be consumed and
// lie within [lo, hi], so "0x10" gives 16 while "10ms" or an out-of-range value fails without
// touching *out.
bool to_int(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Handles one non-empty line split into words; on false *why says what was wrong, and any partial
// change to *sc is dropped by parse_scenario.
bool parse_line(const std::vector<std::string>& w, Scenario* sc, std::string* why) {
  const std::string& key = w[0];
  // n counts the key too, so need(2) means exactly one value.
  auto need = [&](size_t n) {
    if (w.size() != n) {
      *why = "expected " + std::to_string(n - 1) + " value(s) after " + key;
      return false;
    }
    return true;
  };
  long v = 0;
  if (key == "auth") {
    if (!need(2)) return false;
    if (w[1] == "off") sc->auth = AuthMode::Off;
    else if (w[1] == "required") sc->auth = AuthMode::Required;
    else if (w[1] == "refuse") sc->auth = AuthMode::Refuse;
    else return *why = "unknown auth mode " + w[1], false;
    return true;
  }
  if (key == "auth.fault") {
    if (!need(2)) return false;
    static const std::pair<const char*, AuthFault> kFaults[] = {
        {"none", AuthFault::None},           {"silent", AuthFault::Silent},
        {"echo", AuthFault::Echo},           {"replay", AuthFault::Replay},
        {"wrong-answer", AuthFault::WrongAnswer}, {"bad-version", AuthFault::BadVersion},
        {"close", AuthFault::Close},         {"trickle", AuthFault::Trickle}};
    for (auto& f : kFaults)
      if (w[1] == f.first) return sc->auth_knobs.fault = f.second, true;
    return *why = "unknown auth fault " + w[1], false;
  }
  if (key == "auth.status") {
    if (!need(2)) return false;
    // Status values must lie in 0..65535.
    if (!to_int(w[1], 0, 65535, &v)) return *why = "bad status " + w[1], false;
    sc->auth_knobs.status = int(v);
    return true;
  }
  if (key == "pmap.listen") {
    if (!need(2)) return false;
    if (w[1] != "on" && w[1] != "off") return *why = "expected on or off", false;
    sc->pmap.listening = w[1] == "on";
    return true;
  }
  if (key == "pmap.greeting") {
    if (!need(2)) return false;
    if (w[1] == "ok") sc->pmap.greeting = PmapGreeting::Ok;
    else if (w[1] == "none") sc->pmap.greeting = PmapGreeting::None;
    else if (w[1] == "zero") sc->pmap.greeting = PmapGreeting::ZeroWord;
    else return *why = "unknown greeting " + w[1], false;
    return true;
  }
  if (key == "pmap.greeting-delay") {
    if (!need(2)) return false;
    // Delays are capped at 3600000 ms, one hour.
    if (!to_int(w[1], 0, 3600000, &v)) return *why = "bad delay " + w[1], false;
    sc->pmap.greeting_delay_ms = int(v);
    return true;
  }
  if (key == "pmap.reply") {
    if (!need(2)) return false;
    if (w[1] == "ok") sc->pmap.reply = PmapReply::Ok;
    else if (w[1] == "other") sc->pmap.reply = PmapReply::OtherForm;
    else if (w[1] == "port0") sc->pmap.reply = PmapReply::Port0;
    else if (w[1] == "stall20") sc->pmap.reply = PmapReply::Stall20;
    else return *why = "unknown reply " + w[1], false;
    return true;
  }
  if (key == "ns.cmd") {
    if (w.size() < 3) return *why = "expected: ns.cmd COMMAND KNOB [VALUE]", false;
    long cmd = 0;
    if (!to_int(w[1], 0, 65535, &cmd)) return *why = "bad command " + w[1], false;
    // operator[] makes the entry if absent, so several ns.cmd lines for one command add to the
    // same knob.
    CommandKnob& k = sc->commands[int(cmd)];
    const std::string& knob = w[2];
    bool flag_knob = knob == "unsupported" || knob == "wrong-magic" || knob == "bad-mark" ||
                     knob == "silent" || knob == "twice" || knob == "twice-paced";
    if (flag_knob) {
      if (w.size() != 3) return *why = knob + " takes no value", false;
      if (knob == "unsupported") k.unsupported = true;
      if (knob == "wrong-magic") k.wrong_magic = true;
      if (knob == "bad-mark") k.bad_mark = true;
      if (knob == "silent") k.silent = true;
      if (knob == "twice") k.twice = true;
      // twice-paced implies twice.
      if (knob == "twice-paced") k.twice = k.twice_paced = true;
      return true;
    }
    // Every remaining knob takes exactly one value.
    if (w.size() != 4) return *why = knob + " takes one value", false;
    if (knob == "error") {
      if (!to_int(w[3], 1, 65535, &v)) return *why = "bad error code " + w[3], false;
      k.error_code = int(v);
    } else if (knob == "delay") {
      if (!to_int(w[3], 0, 3600000, &v)) return *why = "bad delay " + w[3], false;
      k.delay_ms = int(v);
    } else if (knob == "close-after") {
      if (!to_int(w[3], 0, INT_MAX, &v)) return *why = "bad byte count " + w[3], false;
      k.close_after = int(v);
    } else if (knob == "oversize" || knob == "length") {
      // A length below 24 or above 0xFFFFFF is refused.
      if (!to_int(w[3], 24, 0xFFFFFF, &v)) return *why = "bad length " + w[3], false;
      k.oversize = uint32_t(v);
    } else if (knob == "trickle") {
      if (!to_int(w[3], 1, 60000, &v)) return *why = "bad interval " + w[3], false;
      k.trickle_ms = int(v);
    } else if (knob == "status") {
      if (!to_int(w[3], 0, 65535, &v)) return *why = "bad status " + w[3], false;
      k.status = int(v);
    } else {
      return *why = "unknown command knob " + knob, false;
    }
    return true;
  }
  // rfind at position 0 is a prefix test; ns.cmd was handled above, so only other ns. keys reach
  // parse_ns_line.
  if (key.rfind("fsm.", 0) == 0) return parse_fsm_line(w, &sc->fsm, why);
  if (key.rfind("ns.", 0) == 0) return parse_ns_line(w, &sc->ns, why);
  *why = "unknown setting " + key;
  return false;
}

}  // namespace

bool parse_scenario(const std::string& text, Scenario* out, std::string* error) {
  Scenario sc = *out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment-only lines are counted too, so the number in a message is the file's line
    // number.
    ++number;
    auto hash = line.find('#');
    // A '#' anywhere ends the line, so no value can contain one.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    std::string why;
    if (!parse_line(w, &sc, &why)) {
      // error may be null; the failure is still reported by the return value.
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  *out = sc;
  return true;
}

bool load_scenario_file(const std::string& path, Scenario* out, std::string* error) {
  // Only a whole regular file is a scenario: a folder or a failed read is no
  // empty scenario (which would serve with authentication off).
  auto refuse = [&](int err) {
    if (error) *error = "cannot read " + path + ": " + winsim::open_regular_error_text(err);
    return false;
  };
  // A FIFO or a device is not waited on.
  int fd = winsim::open_regular_file(path.c_str(), O_RDONLY);
  // A failed open is reported with the errno it left.
  if (fd < 0) return refuse(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read interrupted by a signal is retried; 0 is end of file, which ends the loop with err 0.
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    // The descriptor is closed on both end of file and read error before anything is returned.
    close(fd);
    // A read error fails the load even if part of the file was read, so a partial text is never
    // parsed.
    if (err) return refuse(err);
    break;
  }
  if (parse_scenario(text, out, error)) return true;
  // Prefixes the path to the line message, giving "PATH: line N: why".
  if (error) *error = path + ": " + *error;
  return false;
}

}  // namespace xrpeer
