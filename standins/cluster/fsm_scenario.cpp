// Stand-in FSM data, its default and its scenario lines; see fsm_scenario.h.
#include "standins/cluster/fsm_scenario.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "standins/cluster/scenario_util.h"

namespace xrpeer {

// Returns a copy: the stored knob for the key, or a default knob with no faults when the key has
// none. Callers can therefore edit the result and store it back.
FsmRequestKnob FsmData::knob(int key) const {
  auto it = requests.find(key);
  return it == requests.end() ? FsmRequestKnob{} : it->second;
}

namespace {

// Builds an IPv4-mapped IPv6 address (::ffff:a.b.c.d) in network byte order; v4(127, 0, 0, 1)
// gives ten zero bytes, 0xff, 0xff, then 127, 0, 0, 1.
std::array<uint8_t, 16> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// A 16-byte identifier that is zero except for 0x10 in its first byte and the given value in its
// last.
std::array<uint8_t, 16> id_bytes(uint8_t last) {
  std::array<uint8_t, 16> id{};
  id[0] = 0x10;
  id[15] = last;
  return id;
}

}  // namespace

// d.stat is never assigned here, so its negative counts report the rows built below: two stripe
// groups, two disks and two clients.
FsmData fsm_default_data() {
  FsmData d;
  FsmStripeGroupData meta;
  meta.name = "MetaFiles";
  // The up, metadata and journal bits of the status word, as listed beside
  // FsmStripeGroupData::status.
  meta.status = 0x1 | 0x4 | 0x8;
  meta.total = 100000;
  meta.third = 5;
  meta.free = 90000;
  meta.stripe_depth = 1;
  meta.breadth = 16;
  meta.qos[0] = 100;
  FsmStripeGroupData data;
  data.name = "DataFiles";
  data.status = 0x1;
  data.total = 900000;
  data.free = 310000;
  data.affinity = 0x3;
  data.stripe_depth = 2;
  data.flags = 0x1;
  data.method = 2;
  data.breadth = 64;
  // Each affinity key is eight bytes: the ASCII name padded with zero bytes.
  data.keys = {{'v', 'i', 'd', 'e', 'o', 0, 0, 0}, {'a', 'u', 'd', 'i', 'o', 0, 0, 0}};
  // Sets the QoS words to 10, 20, ..., 110.
  for (int i = 0; i < 11; ++i) data.qos[i] = uint32_t(10 * (i + 1));
  d.sgs = {meta, data};

  FsmDiskData d0;
  d0.value0 = 2097152;
  d0.value8 = 512;
  d0.word[0] = 1;
  d0.text[0] = "CvfsDisk0";
  d0.text[1] = "MetaFiles";
  d0.text[2] = "/dev/sdb";
  // The second disk starts as a copy, so it keeps the first disk's value0, value8 and word[1..3]
  // and changes only word[0] and its texts.
  FsmDiskData d1 = d0;
  d1.word[0] = 2;
  d1.text[0] = "CvfsDisk1";
  d1.text[1] = "DataFiles";
  d1.text[2] = "/dev/sdc";
  d.disks = {d0, d1};

  FsmQuotaData u;
  u.name = "alice";
  u.hard = 1000;
  u.soft = 800;
  u.in_use = 12;
  u.time_limit = 3600;
  // The group record copies the user's limits, usage and time limit.
  FsmQuotaData g = u;
  g.group = true;
  g.name = "staff";
  d.quotas = {u, g};

  FsmClientData c0;
  c0.row = 0;
  c0.flags = 0x1 | 0x20000;
  c0.type = 2;
  c0.cpus = 4;
  c0.uptime = 1000;
  c0.id = 0x1111;
  c0.remote = v4(127, 0, 0, 1);
  c0.build = "server build";
  // The second client copies the first one's cpus, uptime and remote address; row 1 follows row 0,
  // so the table has no gap.
  FsmClientData c1 = c0;
  c1.row = 1;
  c1.flags = 0x2;
  c1.type = 3;
  c1.id = 0x2222;
  c1.build = "client build";
  d.clients = {c0, c1};

  FsmProxyServerData p0;
  // The first proxy has the larger id: rows are served in this vector's order, not sorted by id.
  p0.id = id_bytes(2);
  p0.addr = v4(127, 0, 0, 2);
  FsmProxyServerData p1;
  p1.id = id_bytes(1);
  p1.addr = v4(127, 0, 0, 3);
  d.proxies = {p0, p1};
  return d;
}

// Lookup order is the exact name, then "*", then a freshly built default. The result is a copy, so
// editing it changes nothing in by_fs.
FsmData FsmScenario::data_for(const std::string& fs_name) const {
  auto it = by_fs.find(fs_name);
  if (it != by_fs.end()) return it->second;
  it = by_fs.find("*");
  if (it != by_fs.end()) return it->second;
  return fsm_default_data();
}

namespace {

bool to_addr(const std::string& s, std::array<uint8_t, 16>* out) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out->data(), &a6, 16);
    return true;
  }
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    *out = {};
    (*out)[10] = 0xff;
    (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &a4, 4);
    return true;
  }
  return false;
}

// Needs exactly two hex digits per byte, in either case; "0aFF" with n = 2 gives 0x0a, 0xff. A bad
// digit returns false, with the bytes before it already written.
bool to_hex_bytes(const std::string& s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Keeps empty fields: "" gives one empty string, and "a,,b" gives "a", "", "b". A trailing
// separator gives a trailing empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Splits KEY=VALUE; false when there is no '='.
bool key_value(const std::string& w, std::string* k, std::string* v) {
  size_t eq = w.find('=');
  // An empty key, as in "=5", is refused as well.
  if (eq == std::string::npos || eq == 0) return false;
  *k = w.substr(0, eq);
  *v = w.substr(eq + 1);
  return true;
}

// Fewer than n values are allowed; they fill from index 0 and leave the rest untouched. For
// example, "1,2" for the 11 QoS words sets only the first two. More than n values are refused.
bool words_list(const std::string& v, uint32_t* out, size_t n) {
  auto parts = split(v, ',');
  if (parts.size() > n) return false;
  for (size_t i = 0; i < parts.size(); ++i)
    if (!to_num(parts[i], &out[i], UINT32_MAX)) return false;
  return true;
}

// The largest values of 16-, 32- and 64-bit fields, passed to to_num as each setting's limit.
constexpr uint64_t U16 = 0xFFFF, U32 = 0xFFFFFFFF, U64 = UINT64_MAX;

// An unknown key returns false, which the caller reports as a bad setting. Stat fields are edited
// in place, since there are no stat rows to replace.
bool parse_stat(const std::string& k, const std::string& v, FsmData* d) {
  FsmStatData& s = d->stat;
  if (k == "flags") return to_num(v, &s.flags, U16);
  if (k == "clients") return to_num(v, &s.clients, U16);
  if (k == "sgs") return to_num(v, &s.sg_count, U16);
  if (k == "disks") return to_num(v, &s.disk_count, U16);
  if (k == "blocksize") return to_num(v, &s.block_size, U32);
  if (k == "half12") return to_num(v, &s.half[0], U16);
  if (k == "half14") return to_num(v, &s.half[1], U16);
  if (k == "half16") return to_num(v, &s.half[2], U16);
  if (k == "half18") return to_num(v, &s.half[3], U16);
  if (k == "msgbuf") return to_num(v, &s.msg_buffer, U32);
  if (k == "v24") return to_num(v, &s.value24, U64);
  if (k == "v32") return to_num(v, &s.value32, U64);
  if (k == "v40") return to_num(v, &s.value40, U64);
  if (k == "v48") return to_num(v, &s.value48, U64);
  if (k == "total") return to_num(v, &s.total, U64);
  if (k == "free") return to_num(v, &s.free, U64);
  return false;
}

bool parse_sg(const std::string& k, const std::string& v, FsmStripeGroupData* sg) {
  if (k == "status") return to_num(v, &sg->status, U32);
  if (k == "word4") return to_num(v, &sg->word4, U32);
  if (k == "total") return to_num(v, &sg->total, U64);
  if (k == "third") return to_num(v, &sg->third, U64);
  if (k == "free") return to_num(v, &sg->free, U64);
  if (k == "affinity") return to_num(v, &sg->affinity, U64);
  if (k == "v40") return to_num(v, &sg->value40, U64);
  if (k == "v48") return to_num(v, &sg->value48, U64);
  if (k == "depth") return to_num(v, &sg->stripe_depth, U32);
  if (k == "flags") return to_num(v, &sg->flags, U32);
  if (k == "method") return to_num(v, &sg->method, U16);
  if (k == "breadth") return to_num(v, &sg->breadth, U32);
  if (k == "word80") return to_num(v, &sg->word80, U32);
  if (k == "qos") return words_list(v, sg->qos, 11);
  // keys= with an empty value clears the keys. Otherwise each comma-separated item must be 16 hex
  // digits (eight bytes), and the new list replaces the whole earlier one.
  if (k == "keys") {
    sg->keys.clear();
    if (v.empty()) return true;
    for (const auto& h : split(v, ',')) {
      std::array<uint8_t, 8> key{};
      if (!to_hex_bytes(h, key.data(), 8)) return false;
      sg->keys.push_back(key);
    }
    return true;
  }
  return false;
}

bool parse_disk(const std::string& k, const std::string& v, FsmDiskData* d) {
  if (k == "a") return to_num(v, &d->value0, U64);
  if (k == "b") return to_num(v, &d->value8, U64);
  // w0 to w3 pick word[0..3] and t0 to t2 pick text[0..2]; other indices, such as w4, fall through
  // to false.
  if (k.size() == 2 && k[0] == 'w' && k[1] >= '0' && k[1] <= '3')
    return to_num(v, &d->word[k[1] - '0'], U32);
  if (k.size() == 2 && k[0] == 't' && k[1] >= '0' && k[1] <= '2') {
    d->text[k[1] - '0'] = v;
    return true;
  }
  return false;
}

bool parse_quota(const std::string& k, const std::string& v, FsmQuotaData* q) {
  if (k == "hard") return to_num(v, &q->hard, U64);
  if (k == "soft") return to_num(v, &q->soft, U64);
  if (k == "time") return to_num(v, &q->time_limit, U32);
  if (k == "used") return to_num(v, &q->in_use, U64);
  if (k == "error") return to_num(v, &q->error_word, U32);
  if (k == "word") return to_num(v, &q->word36, U32);
  return false;
}

bool parse_client(const std::string& k, const std::string& v, FsmClientData* c) {
  if (k == "row") return to_num(v, &c->row, INT_MAX);
  if (k == "word0") return to_num(v, &c->word0, U32);
  if (k == "flags") return to_num(v, &c->flags, U32);
  if (k == "type") return to_num(v, &c->type, U32);
  if (k == "cpus") return to_num(v, &c->cpus, U32);
  if (k == "word16") return to_num(v, &c->word16, U32);
  if (k == "uptime") return to_num(v, &c->uptime, U32);
  if (k == "id") return to_num(v, &c->id, U64);
  if (k == "local") return to_addr(v, &c->local);
  if (k == "remote") return to_addr(v, &c->remote);
  if (k == "ident") return to_addr(v, &c->ident);
  if (k == "rate") return to_num(v, &c->rate, U32);
  if (k == "last") return to_num(v, &c->last_test, U64);
  // The comma expression stores the text and returns true, so any text is accepted.
  if (k == "build") return c->build = v, true;
  if (k == "rtime") return to_num(v, &c->reconnect_time, U64);
  if (k == "rcount") return to_num(v, &c->reconnect_count, U32);
  return false;
}

// Precondition: w has at least four words, which the caller checks. The knob is edited in place
// and starts as whatever was already stored for the code, so knobs from several lines combine.
bool parse_knob(const std::vector<std::string>& w, FsmRequestKnob* k, std::string* why) {
  // w: fsm.req FS CODE KNOB [VALUE]
  const std::string& knob = w[3];
  bool flag = knob == "unsupported" || knob == "silent" || knob == "wrong-magic" ||
              knob == "twice" || knob == "twice-paced";
  if (flag) {
    if (w.size() != 4) return *why = knob + " takes no value", false;
    if (knob == "unsupported") k->unsupported = true;
    if (knob == "silent") k->silent = true;
    if (knob == "wrong-magic") k->wrong_magic = true;
    if (knob == "twice") k->twice = true;
    // twice-paced also sets twice.
    if (knob == "twice-paced") k->twice = k->twice_paced = true;
    return true;
  }
  if (w.size() != 5) return *why = knob + " takes one value", false;
  const std::string& v = w[4];
  if (knob == "error") {
    if (!to_num(v, &k->error_code, U16) || k->error_code == 0)
      return *why = "bad error code " + v, false;
  } else if (knob == "delay") {
    // The delay is at most one hour, in milliseconds (3600000).
    if (!to_num(v, &k->delay_ms, 3600000)) return *why = "bad delay " + v, false;
  } else if (knob == "close-after") {
    if (!to_num(v, &k->close_after, INT_MAX)) return *why = "bad byte count " + v, false;
  } else if (knob == "oversize") {
    // The oversize length must lie between 24 and 0xFFFFFF.
    if (!to_num(v, &k->oversize, 0xFFFFFF) || k->oversize < 24)
      return *why = "bad length " + v, false;
  } else if (knob == "trickle") {
    // The trickle interval must be 1 to 60000 ms; zero would mean no trickle, so it is refused.
    if (!to_num(v, &k->trickle_ms, 60000) || k->trickle_ms == 0)
      return *why = "bad interval " + v, false;
  } else {
    return *why = "unknown request knob " + knob, false;
  }
  return true;
}

// *d and *given are both copies held by parse_fsm_line, so a line that fails after partial edits
// changes nothing outside.
bool parse_into(const std::vector<std::string>& w, FsmData* d, unsigned* given, std::string* why) {
  const std::string& key = w[0];
  // The first row of a kind replaces the inherited rows of that kind.
  auto fresh = [&](unsigned kind, auto& rows) {
    if (!(*given & kind)) rows.clear();
    *given |= kind;
  };
  // n counts all words, including the key and FS, hence n - 2 in the message.
  auto need = [&](size_t n) {
    if (w.size() != n) {
      *why = "expected " + std::to_string(n - 2) + " value(s) after " + key + " FS";
      return false;
    }
    return true;
  };
  auto pairs = [&](size_t from, auto&& apply) {
    for (size_t i = from; i < w.size(); ++i) {
      std::string k, v;
      // The reason quotes the whole offending word, e.g. "bad setting depth=x".
      if (!key_value(w[i], &k, &v) || !apply(k, v)) return *why = "bad setting " + w[i], false;
    }
    return true;
  };
  if (key == "fsm.caps") {
    if (!need(3)) return false;
    if (!to_num(w[2], &d->capabilities, U32)) return *why = "bad capability word " + w[2], false;
    return true;
  }
  // The assignment yields true, so these lines succeed exactly when they have no extra words.
  if (key == "fsm.old-sg-stat") return need(2) && (d->old_sg_stat = true);
  if (key == "fsm.who-endless") return need(2) && (d->who_endless = true);
  if (key == "fsm.proxy-endless") return need(2) && (d->proxy_endless = true);
  if (key == "fsm.stat") return pairs(2, [&](auto& k, auto& v) { return parse_stat(k, v, d); });
  if (key == "fsm.sg") {
    if (w.size() < 3) return *why = "expected: fsm.sg FS NAME KEY=VALUE...", false;
    FsmStripeGroupData sg;
    sg.name = w[2];
    if (!pairs(3, [&](auto& k, auto& v) { return parse_sg(k, v, &sg); })) return false;
    fresh(kFsmRowsSg, d->sgs);
    d->sgs.push_back(sg);
    return true;
  }
  if (key == "fsm.disk") {
    FsmDiskData disk;
    if (!pairs(2, [&](auto& k, auto& v) { return parse_disk(k, v, &disk); })) return false;
    fresh(kFsmRowsDisk, d->disks);
    d->disks.push_back(disk);
    return true;
  }
  if (key == "fsm.debug") {
    if (w.size() < 3) return *why = "expected: fsm.debug FS MASK [echo=N] [text=T]", false;
    if (!to_num(w[2], &d->debug_mask, U32)) return *why = "bad mask " + w[2], false;
    return pairs(3, [&](auto& k, auto& v) {
      if (k == "echo") return to_num(v, &d->debug_echo, U32);
      if (k == "text") return d->debug_text = v, true;
      return false;
    });
  }
  if (key == "fsm.quotas") {
    if (w.size() < 3 || (w[2] != "on" && w[2] != "off"))
      return *why = "expected: fsm.quotas FS on|off [text=T]", false;
    d->quotas_on = w[2] == "on";
    return pairs(3, [&](auto& k, auto& v) {
      if (k == "text") return d->quotas_text = v, true;
      return false;
    });
  }
  if (key == "fsm.quota") {
    if (w.size() < 4 || (w[2] != "user" && w[2] != "group"))
      return *why = "expected: fsm.quota FS user|group NAME KEY=VALUE...", false;
    FsmQuotaData q;
    q.group = w[2] == "group";
    q.name = w[3];
    if (!pairs(4, [&](auto& k, auto& v) { return parse_quota(k, v, &q); })) return false;
    fresh(kFsmRowsQuota, d->quotas);
    d->quotas.push_back(q);
    return true;
  }
  if (key == "fsm.brls") {
    if (!need(3)) return false;
    if (!to_num(w[2], &d->brls_state, U32)) return *why = "bad state " + w[2], false;
    return true;
  }
  if (key == "fsm.client") {
    FsmClientData c;
    if (!pairs(2, [&](auto& k, auto& v) { return parse_client(k, v, &c); })) return false;
    fresh(kFsmRowsClient, d->clients);
    d->clients.push_back(c);
    return true;
  }
  if (key == "fsm.proxy") {
    if (w.size() < 4 || w.size() > 5)
      return *why = "expected: fsm.proxy FS ID ADDR [v=W,...]", false;
    FsmProxyServerData p;
    if (!to_hex_bytes(w[2], p.id.data(), 16)) return *why = "bad id " + w[2], false;
    if (!to_addr(w[3], &p.addr)) return *why = "bad address " + w[3], false;
    // An all-zero address is refused because it is the address that means "list changed".
    if (p.addr == std::array<uint8_t, 16>{}) return *why = "a proxy address cannot be zero", false;
    if (w.size() == 5 &&
        !pairs(4, [&](auto& k, auto& v) { return k == "v" && words_list(v, p.value, 10); }))
      return false;
    fresh(kFsmRowsProxy, d->proxies);
    d->proxies.push_back(p);
    return true;
  }
  if (key == "fsm.proxy-generation") {
    if (!need(3)) return false;
    if (!to_num(w[2], &d->proxy_generation, U32)) return *why = "bad generation " + w[2], false;
    return true;
  }
  if (key == "fsm.proxy-change-after") {
    if (!need(3)) return false;
    if (!to_num(w[2], &d->proxy_change_after, INT_MAX) || d->proxy_change_after < 1)
      return *why = "bad row count " + w[2], false;
    return true;
  }
  if (key == "fsm.req") {
    if (w.size() < 4) return *why = "expected: fsm.req FS CODE|connect KNOB [VALUE]", false;
    int code = 0;
    // connect maps to 256, above every one-byte request code, so the two never share a map slot.
    if (w[2] == "connect")
      code = kFsmConnectKey;
    else if (!to_num(w[2], &code, 255))
      return *why = "bad request code " + w[2], false;
    // Starting from the stored knob means that "delay 100" followed by "silent" on the same code
    // gives both.
    FsmRequestKnob k = d->knob(code);
    if (!parse_knob(w, &k, why)) return false;
    d->requests[code] = k;
    return true;
  }
  *why = "unknown setting " + key;
  return false;
}

}  // namespace

bool parse_fsm_line(const std::vector<std::string>& words, FsmScenario* fsm, std::string* why) {
  std::string scratch;
  // A null why is allowed; reasons then go to a local string.
  if (!why) why = &scratch;
  if (words.empty() || words[0].rfind("fsm.", 0) != 0) return *why = "not an fsm line", false;
  if (words.size() < 2) return *why = "expected a file-system name after " + words[0], false;
  const std::string& fs = words[1];
  if (fs.empty() || fs.size() > 255) return *why = "bad file-system name", false;
  // The first line for a name copies the "*" entry (or the default) as it is now. Later "*" lines
  // do not reach an entry that already exists.
  FsmData d = fsm->data_for(fs);
  // operator[] inserts zero for a new name. A name copied from "*" therefore starts with no kinds
  // given, and its first row of each kind replaces the rows inherited from "*".
  unsigned given = fsm->rows_given[fs];
  if (!parse_into(words, &d, &given, why)) {
    // Removes the zero entry that the lookup above may have inserted; a zero entry reads the same
    // as no entry.
    if (given == 0) fsm->rows_given.erase(fs);
    return false;
  }
  fsm->by_fs[fs] = std::move(d);
  fsm->rows_given[fs] = given;
  return true;
}

}  // namespace xrpeer
