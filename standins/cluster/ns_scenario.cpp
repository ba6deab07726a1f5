// Scenario lines of the name server's state ("ns." lines but ns.cmd); the
// format is described in scenario.h.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "standins/cluster/ns_state.h"
#include "standins/cluster/scenario_util.h"

namespace xrpeer {

namespace {

bool to_flag(const std::string& s, bool* out) {
  // Only "0" and "1" are flags; any other text fails.
  if (s == "0" || s == "1") {
    *out = s == "1";
    return true;
  }
  return false;
}

// KEY=VALUE words from position first.
bool split_pairs(const std::vector<std::string>& w, size_t first,
                 std::vector<std::pair<std::string, std::string>>* out, std::string* why) {
  for (size_t i = first; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    // Splits at the first '=', so a value may hold more '=' or be empty; an empty key is refused.
    if (eq == std::string::npos || eq == 0) return *why = "expected KEY=VALUE: " + w[i], false;
    out->emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
  }
  return true;
}

bool bad(std::string* why, const std::string& key, const std::string& value) {
  *why = "bad value for " + key + ": " + value;
  return false;
}

// Words from 1 on are KEY=VALUE; a key given twice keeps its last value.
bool parse_disk(const std::vector<std::string>& w, NsDisk* d, std::string* why) {
  std::vector<std::pair<std::string, std::string>> kv;
  if (!split_pairs(w, 1, &kv, why)) return false;
  std::map<std::string, std::string*> texts = {
      {"label", &d->label}, {"s2", &d->s2}, {"path", &d->device_path}, {"raw", &d->raw_device},
      {"s5", &d->s5},       {"s6", &d->s6}, {"s7", &d->s7},            {"s8", &d->s8}};
  for (auto& [k, v] : kv) {
    if (auto t = texts.find(k); t != texts.end()) {
      *t->second = v;
      continue;
    }
    bool ok = true;
    if (k == "sectors") ok = to_num(v, &d->sectors, UINT64_MAX);
    else if (k == "sector-size") ok = to_num(v, &d->sector_size, UINT32_MAX);
    else if (k == "flags") ok = to_num(v, &d->path_flags, UINT32_MAX);
    else if (k == "w4") ok = to_num(v, &d->w4, UINT32_MAX);
    else if (k == "w8") ok = to_num(v, &d->w8, UINT32_MAX);
    else if (k == "w24") ok = to_num(v, &d->w24, UINT32_MAX);
    else if (k == "w28") ok = to_num(v, &d->w28, UINT32_MAX);
    else if (k == "b32") ok = to_num(v, &d->b32, 255);
    else if (k == "b33") ok = to_num(v, &d->b33, 255);
    else if (k == "b34") ok = to_num(v, &d->b34, 255);
    else return *why = "unknown disk key " + k, false;
    if (!ok) return bad(why, k, v);
  }
  return true;
}

// Service fields shared by ns.service and ns.local.
bool service_key(NsService* s, const std::string& k, const std::string& v, bool* known,
                 std::string* why) {
  *known = true;
  bool flag = false;
  uint16_t n16 = 0;
  // A key it does not own returns true with *known false, leaving the caller to try its own keys.
  if (k == "port") {
    if (!to_num(v, &s->port, 65535)) return bad(why, k, v);
  } else if (k == "priority") {
    if (!to_num(v, &n16, 0x7FFF)) return bad(why, k, v);
    // priority sets the low 15 bits and keeps the active bit, active sets or clears only the top
    // bit, index replaces all 16; so index=5 active=1 gives 0x8005 but active=1 index=5 gives 5.
    s->index_word = uint16_t((s->index_word & 0x8000) | n16);
  } else if (k == "active") {
    if (!to_flag(v, &flag)) return bad(why, k, v);
    s->index_word = uint16_t(flag ? (s->index_word | 0x8000) : (s->index_word & 0x7FFF));
  } else if (k == "index") {
    if (!to_num(v, &s->index_word, 65535)) return bad(why, k, v);
  } else if (k == "pid") {
    if (!to_num(v, &s->pid, UINT32_MAX)) return bad(why, k, v);
  } else if (k == "addr") {
    if (!ns_parse_address(v, &s->address)) return bad(why, k, v);
  } else {
    *known = false;
  }
  return true;
}

bool hex_bytes(const std::string& text, uint8_t* out, size_t n) {
  // Exactly two hex digits per byte: 16 bytes take 32 characters.
  if (text.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    char* end = nullptr;
    std::string pair = text.substr(i * 2, 2);
    long v = strtol(pair.c_str(), &end, 16);
    // A pair that strtol cannot read to its end fails.
    if (*end != '\0') return false;
    out[i] = uint8_t(v);
  }
  return true;
}

}  // namespace

bool parse_ns_line(const std::vector<std::string>& w, NsState* ns, std::string* why) {
  const std::string& key = w[0];
  // Counts include the key word itself: need(2, 2) is the key and one value.
  auto need = [&](size_t lo, size_t hi) {
    if (w.size() < lo || w.size() > hi) {
      *why = "wrong number of values after " + key;
      return false;
    }
    return true;
  };
  std::vector<std::pair<std::string, std::string>> kv;

  if (key == "ns.fs") {
    if (!need(2, 64) || !split_pairs(w, 2, &kv, why)) return false;
    NsFileSystem fs;
    fs.name = w[1];
    for (auto& [k, v] : kv) {
      bool ok = true;
      if (k == "configured") ok = to_flag(v, &fs.configured);
      else if (k == "local") ok = to_flag(v, &fs.local);
      else if (k == "primary") ok = to_flag(v, &fs.primary);
      else if (k == "ha") ok = to_flag(v, &fs.ha_ok);
      else if (k == "start-delay") ok = to_num(v, &fs.start_delay_ms, 3600000);
      else if (k == "auto-activate") ok = to_flag(v, &fs.auto_activate);
      else if (k == "stop-delay") ok = to_num(v, &fs.stop_delay_ms, 3600000);
      else if (k == "internal") ok = to_flag(v, &fs.internal_only);
      else if (k == "running") ok = to_flag(v, &fs.run_at_start);
      else if (k == "start-status") ok = to_num(v, &fs.start_status, 65535);
      else if (k == "stop-status") ok = to_num(v, &fs.stop_status, 65535);
      else return *why = "unknown file-system key " + k, false;
      if (!ok) return bad(why, k, v);
    }
    // A later ns.fs line of the same name replaces the earlier one whole, so keys it omits go back
    // to their defaults.
    for (auto& old : ns->file_systems)
      if (old.name == fs.name) return old = fs, true;
    ns->file_systems.push_back(fs);
    return true;
  }
  // Both take TYPE NAME then keys; ns.service accepts only the shared service keys, ns.local also
  // the local-entry fields.
  if (key == "ns.service" || key == "ns.local") {
    if (!need(3, 64) || !split_pairs(w, 3, &kv, why)) return false;
    NsLocalEntry l;
    if (!to_num(w[1], &l.service.type, 65535)) return bad(why, "type", w[1]);
    l.service.name = w[2];
    for (auto& [k, v] : kv) {
      bool known = false;
      if (!service_key(&l.service, k, v, &known, why)) return false;
      if (known) continue;
      if (key == "ns.service") return *why = "unknown service key " + k, false;
      bool ok = true;
      uint16_t raw = 0;
      if (k == "state") ok = to_num(v, &l.state, 65535);
      else if (k == "state2") ok = to_num(v, &l.state2, 65535);
      else if (k == "flags") ok = to_num(v, &l.flags, 65535);
      else if (k == "raw322") {
        // The value is split high byte first: 4660 stores 0x12 at 322 and 0x34 at 323.
        ok = to_num(v, &raw, 65535);
        l.raw322[0] = uint8_t(raw >> 8);
        l.raw322[1] = uint8_t(raw);
      } else if (k == "w316") ok = to_num(v, &l.word316, UINT32_MAX);
      else if (k == "w324") ok = to_num(v, &l.word324, UINT32_MAX);
      else if (k == "w328") ok = to_num(v, &l.word328, UINT32_MAX);
      else if (k == "w332") ok = to_num(v, &l.word332, UINT32_MAX);
      else if (k == "w336") ok = to_num(v, &l.word336, UINT32_MAX);
      else if (k == "w340") ok = to_num(v, &l.word340, 65535);
      else if (k == "w344") ok = to_num(v, &l.word344, UINT32_MAX);
      else return *why = "unknown local-entry key " + k, false;
      if (!ok) return bad(why, k, v);
    }
    // Lines append in scenario order, which is the order the entry indexes follow.
    if (key == "ns.service")
      ns->services.push_back(l.service);
    else
      ns->locals.push_back(l);
    return true;
  }
  if (key == "ns.endless") {
    if (!need(2, 2)) return false;
    if (w[1] == "services") ns->endless_services = true;
    else if (w[1] == "locals") ns->endless_locals = true;
    else return *why = "expected services or locals", false;
    return true;
  }
  // Each line appends one disk; ns.disk-rescan lines build the list served after the next refresh
  // request.
  if (key == "ns.disk" || key == "ns.disk-rescan") {
    NsDisk d;
    if (!parse_disk(w, &d, why)) return false;
    if (key == "ns.disk") {
      ns->disks.disks.push_back(d);
    } else {
      ns->disks.has_rescan = true;
      ns->disks.rescan.push_back(d);
    }
    return true;
  }
  if (key == "ns.disk-generation") {
    if (!need(2, 2)) return false;
    // A failed number lets bad fill why and return false; success returns true.
    return to_num(w[1], &ns->disks.generation, UINT32_MAX) || bad(why, key, w[1]);
  }
  if (key == "ns.disk-bump-after") {
    if (!need(2, 2)) return false;
    return to_num(w[1], &ns->disks.bump_after_pages, 1000000) || bad(why, key, w[1]);
  }
  if (key == "ns.disk-endless") {
    if (!need(1, 1)) return false;
    ns->disks.endless = true;
    return true;
  }
  if (key == "ns.disk-fault") {
    if (!need(2, 3)) return false;
    // The fault applies to the whole list; the optional third word picks which entry of a page it
    // hits.
    static const std::pair<const char*, DiskFault> kFaults[] = {
        {"none", DiskFault::None},
        {"length-past-end", DiskFault::LengthPastEnd},
        {"length-short", DiskFault::LengthShort},
        {"unterminated", DiskFault::Unterminated},
        {"count-too-high", DiskFault::CountTooHigh}};
    bool found = false;
    for (auto& f : kFaults)
      if (w[1] == f.first) ns->disks.fault = f.second, found = true;
    if (!found) return *why = "unknown disk fault " + w[1], false;
    if (w.size() == 3 && !to_num(w[2], &ns->disks.fault_entry, 100000))
      return bad(why, key, w[2]);
    return true;
  }
  if (key == "ns.proxy") {
    // NAME ADDRESS then keys; words must be 16 bytes given as 32 hex digits.
    if (!need(3, 64) || !split_pairs(w, 3, &kv, why)) return false;
    NsProxyConn p;
    p.name = w[1];
    if (!ns_parse_address(w[2], &p.address)) return bad(why, "address", w[2]);
    for (auto& [k, v] : kv) {
      bool ok = true;
      if (k == "w344") ok = to_num(v, &p.word344, 65535);
      else if (k == "w348") ok = to_num(v, &p.word348, UINT32_MAX);
      else if (k == "v360") ok = to_num(v, &p.value360, UINT64_MAX);
      else if (k == "v368") ok = to_num(v, &p.value368, UINT64_MAX);
      else if (k == "words") ok = hex_bytes(v, p.words, 16);
      else return *why = "unknown proxy key " + k, false;
      if (!ok) return bad(why, k, v);
    }
    ns->proxies.push_back(p);
    return true;
  }
  if (key == "ns.proxy-change-at") {
    if (!need(2, 2)) return false;
    return to_num(w[1], &ns->proxy_change_at, 65535) || bad(why, key, w[1]);
  }
  if (key == "ns.hostname") {
    if (!need(3, 3)) return false;
    NsAddress a{};
    if (!ns_parse_address(w[1], &a)) return bad(why, "address", w[1]);
    // A repeated address replaces its earlier name.
    ns->host_names[a] = w[2];
    return true;
  }
  if (key == "ns.member") {
    if (!need(2, 2)) return false;
    NsAddress a{};
    if (!ns_parse_address(w[1], &a)) return bad(why, "address", w[1]);
    ns->members.push_back(a);
    return true;
  }
  if (key == "ns.hostid") {
    if (!need(2, 2)) return false;
    // Ten ids of up to 15 characters match the ten 16-byte slots of the host-ids reply with their
    // NUL.
    if (ns->host_ids.size() >= 10) return *why = "at most 10 host ids", false;
    if (w[1].size() > 15) return bad(why, key, w[1]);
    ns->host_ids.push_back(w[1]);
    return true;
  }
  if (key == "ns.nameid") {
    if (!need(3, 4)) return false;
    uint64_t id = 0;
    uint32_t word = 0;
    if (!to_num(w[2], &id, UINT64_MAX)) return bad(why, "id", w[2]);
    if (w.size() == 4 && !to_num(w[3], &word, UINT32_MAX)) return bad(why, "word", w[3]);
    // The word is optional and stays 0 when omitted; a repeated name replaces its pair.
    ns->name_ids[w[1]] = {id, word};
    return true;
  }
  if (key == "ns.fslist") {
    if (!need(3, 3)) return false;
    NsFsListEntry e;
    e.name = w[1];
    if (!to_num(w[2], &e.value, UINT64_MAX)) return bad(why, "value", w[2]);
    // Entries keep line order; the answer sends only the first 8.
    ns->fs_list.push_back(e);
    return true;
  }
  if (key == "ns.fslist-generation") {
    if (!need(2, 2)) return false;
    return to_num(w[1], &ns->fs_list_generation, UINT32_MAX) || bad(why, key, w[1]);
  }
  if (key == "ns.fslist-state") {
    if (!need(2, 2)) return false;
    // Only state 16 makes the answer send the list.
    return to_num(w[1], &ns->fs_list_state, 65535) || bad(why, key, w[1]);
  }
  if (key == "ns.fslist-total") {
    if (!need(2, 2)) return false;
    // A total set here is sent in place of the number of entries written.
    return to_num(w[1], &ns->fs_list_total, 65535) || bad(why, key, w[1]);
  }
  if (key == "ns.word41") {
    if (!need(2, 2)) return false;
    return to_num(w[1], &ns->word41, UINT32_MAX) || bad(why, key, w[1]);
  }
  *why = "unknown setting " + key;
  return false;
}

}  // namespace xrpeer
