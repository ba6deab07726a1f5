// The sweep of the crash-point harness: every crash state of one life of
// the journal (after each event of its write log, with each write then in
// flight lost, whole or torn, and any of them together), recovered and
// checked against a model: every transaction whose commit record lies in a
// buffer that reached the device whole, with every buffer before it, shows
// all its changes, nothing of any other transaction shows, every synchronous commit that had returned is among
// them, and recovery hands the writer an LSN above every buffer header left
// in the journal area.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_disk.h"
#include "crash_items.h"
#include "metadata/journal/journal_format.h"
#include "metadata/sb/sb.h"

namespace crash {

// What the device holds for the harness's items and the superblock field
// the workload changes.
struct Expect {
  std::vector<uint64_t> stamps;  // per item
  uint64_t sb = 0;               // sb_FreeDinodes
};

struct Layout {
  Area area;
  uint64_t sb_byte;                // superblock on the metadata device
  std::vector<uint64_t> item_byte;
};

// One life of the journal: the device it started from (and what that holds),
// what it wrote and what was committed.
struct Life {
  Images init;
  Expect before;
  std::vector<WriteRec> writes;
  std::vector<Returned> returned;
  std::vector<TxRec> txs;
  uint64_t events = 0;
};

struct Stats {
  uint64_t states = 0;
  std::vector<std::string> failures;  // the first few
  uint64_t failed = 0;
  void fail(std::string what) {
    ++failed;
    if (failures.size() < 5) failures.push_back(std::move(what));
  }
  void merge(const Stats& o, const std::string& prefix = "") {
    states += o.states;
    failed += o.failed;
    for (const auto& f : o.failures)
      if (failures.size() < 5) failures.push_back(prefix + f);
  }
};

// A crash state: the moment (number of events before the crash) and the fate
// of each write then in flight.
struct State {
  uint64_t moment;
  std::vector<std::pair<size_t, Fate>> inflight;
  std::string describe(const std::vector<WriteRec>& writes) const {
    std::string s = "after event " + std::to_string(moment);
    for (const auto& [i, f] : inflight) {
      static const char* names[] = {"lost", "whole", "first sector", "all but the last sector"};
      const WriteRec& w = writes[i];
      char t[160];
      snprintf(t, sizeof t, "; write %zu (%s 0x%" PRIx64 " +0x%zx) %s", i,
               w.fd == kJournalFd ? "journal" : "meta", w.off, w.data.size(),
               names[static_cast<int>(f)]);
      s += t;
    }
    return s;
  }
};

// What a recovered image must hold: `durable` says which transactions made it.
inline Expect expected(const Life& life, const std::vector<bool>& durable) {
  Expect e = life.before;
  std::vector<uint64_t> best(e.stamps.size(), 0);
  uint64_t best_sb = 0;
  for (size_t t = 0; t < life.txs.size(); ++t) {
    if (!durable[t]) continue;
    const TxRec& tx = life.txs[t];
    for (const auto& [i, v] : tx.items)
      if (v > best[i]) {
        best[i] = v;
        e.stamps[i] = tx.stamp;
      }
    if (tx.sb && tx.sb_version > best_sb) {
      best_sb = tx.sb_version;
      e.sb = tx.stamp;
    }
  }
  return e;
}

// The checks of one recovered state; an empty text when it holds.
inline std::string check_recovered(const WorkDevice& dev, const Layout& L, const Expect& e,
                                   uint64_t next_lsn) {
  std::vector<uint8_t> want(kInodeBytes);
  for (uint32_t i = 0; i < e.stamps.size(); ++i) {
    inode_image(i, e.stamps[i], want.data());
    if (std::memcmp(dev.at(kMetaFd, L.item_byte[i]), want.data(), kInodeBytes) != 0) {
      // Name what the block holds, when it is one of the stamps at all.
      uint64_t first;
      std::memcpy(&first, dev.at(kMetaFd, L.item_byte[i]), 8);
      char t[160];
      snprintf(t, sizeof t, "item %u: want stamp %" PRIu64 ", block word 0x%016" PRIx64, i,
               e.stamps[i], first);
      return t;
    }
  }
  superblock_t s;
  sb_decode(dev.at(kMetaFd, L.sb_byte), &s);
  if (s.sb_FreeDinodes != e.sb)
    return "superblock: want stamp " + std::to_string(e.sb) + ", holds " +
           std::to_string(s.sb_FreeDinodes);
  for (uint32_t b = 0; b < L.area.blocks; ++b) {
    journal_buf_header_t h;
    journal_buf_header_decode(dev.at(kJournalFd, L.area.start() + uint64_t(b) * L.area.blk),
                              L.area.blk, 0, &h);
    if (h.jbh_std_hdr.signature != JOURNAL_LOG_SIGNATURE ||
        h.jbh_std_hdr.type != JOURNAL_TYPE_REC_HEADER || TRANS_LSN_BLOCK(h.jbh_lsn) != b)
      continue;
    if (static_cast<int64_t>(h.jbh_lsn) >= static_cast<int64_t>(next_lsn)) {
      char t[160];
      snprintf(t, sizeof t, "buffer header 0x%" PRIx64 " at block %u is not below next_lsn 0x%" PRIx64,
               h.jbh_lsn, b, next_lsn);
      return t;
    }
  }
  return "";
}

// The journal writes up to a moment, for the report of a failing state:
// where each went and the buffer header it began with.
inline std::string layout_of(const Life& life, uint64_t moment, const Layout& L) {
  std::string out = "\n  journal writes (block, bytes, header lsn/len/tail):";
  size_t first = 0, n = 0;
  for (size_t i = 0; i < life.writes.size(); ++i)
    if (life.writes[i].fd == kJournalFd && life.writes[i].begin <= moment) ++n;
  for (size_t i = 0; i < life.writes.size(); ++i) {
    const WriteRec& w = life.writes[i];
    if (w.fd != kJournalFd || w.begin > moment) continue;
    if (first++ + 24 < n) continue;  // the last 24
    journal_buf_header_t h;
    journal_buf_header_decode(w.data.data(), w.data.size(), 0, &h);
    char t[160];
    snprintf(t, sizeof t, "\n    write %zu: block %" PRIu64 " +%zu, 0x%" PRIx64 "/%u/0x%" PRIx64, i,
             (w.off - L.area.start()) / L.area.blk, w.data.size() / L.area.blk, h.jbh_lsn,
             h.jbh_len, h.jbh_tail_lsn);
    out += t;
  }
  return out;
}

// The states of a life, in order of their moment. At each moment the writes
// in flight are tried lost or whole in every combination, and each torn
// (first sector only; all but the last sector) with the others lost and,
// when there are others, with them whole.
inline std::vector<State> states_of(const Life& life) {
  // What each event is: the begin or end of a write, or a returned commit.
  std::vector<int> kind(life.events + 2, 0);  // 1 begin, 2 end, 3 returned
  for (const WriteRec& w : life.writes) {
    kind[w.begin] = 1;
    kind[w.end] = 2;
  }
  for (const Returned& r : life.returned) kind[r.at] = 3;
  std::vector<State> out;
  for (uint64_t x = 0; x <= life.events; ++x) {
    // Between two writes' events only returned commits differ: the last
    // such moment has every commit returned by then.
    if (x < life.events && kind[x + 1] == 3) continue;
    std::vector<size_t> f;
    for (size_t i = 0; i < life.writes.size(); ++i)
      if (life.writes[i].begin <= x && x < life.writes[i].end) f.push_back(i);
    size_t n = f.size();
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      State s{x, {}};
      for (size_t k = 0; k < n; ++k)
        s.inflight.push_back({f[k], (mask >> k) & 1 ? Fate::kWhole : Fate::kLost});
      out.push_back(s);
    }
    for (size_t k = 0; k < n; ++k) {
      if (life.writes[f[k]].data.size() <= kSector) continue;
      for (Fate torn : {Fate::kFirstSector, Fate::kAllButLast})
        for (Fate others : {Fate::kLost, Fate::kWhole}) {
          if (others == Fate::kWhole && n == 1) continue;
          State s{x, {}};
          for (size_t m = 0; m < n; ++m) s.inflight.push_back({f[m], m == k ? torn : others});
          out.push_back(s);
        }
    }
  }
  return out;
}

// Runs every state of the life: rebuilds its image, recovers it with
// `recover` (0 or -1, and the next LSN) and checks it. For a state that
// holds, `after` may continue from the recovered image (a second life).
using Recover = std::function<int(uint64_t* next_lsn)>;
using After = std::function<void(size_t state, const Images& recovered, const Expect& expect,
                                 uint64_t next_lsn)>;

// `stride` n checks every n-th state only (the others are rebuilt but not
// recovered).
inline Stats sweep(const Life& life, const Layout& L, const Recover& recover,
                   const After& after = nullptr,
                   const std::function<std::string()>& diag = nullptr, size_t stride = 1) {
  Stats st;
  std::vector<Buffer> buffers = buffers_of(life.writes, L.area);
  std::map<uint64_t, size_t> tx_of_tid;
  for (size_t t = 0; t < life.txs.size(); ++t) tx_of_tid[life.txs[t].tid] = t;

  Images base = life.init;
  WorkDevice dev(base);
  std::vector<State> states = states_of(life);
  size_t applied = 0;  // writes applied to base, in order of their end
  std::vector<size_t> by_end(life.writes.size());
  for (size_t i = 0; i < by_end.size(); ++i) by_end[i] = i;
  std::sort(by_end.begin(), by_end.end(),
            [&](size_t a, size_t b) { return life.writes[a].end < life.writes[b].end; });

  for (size_t si = 0; si < states.size(); ++si) {
    const State& s = states[si];
    if (stride > 1 && si % stride != 0 && si + 1 != states.size()) continue;
    dev.install();
    while (applied < by_end.size() && life.writes[by_end[applied]].end <= s.moment) {
      const WriteRec& w = life.writes[by_end[applied]];
      std::memcpy(base[w.fd].data() + w.off, w.data.data(), w.data.size());
      dev.apply(w.fd, w.off, w.data.data(), w.data.size());
      ++applied;
    }
    dev.restore(base);  // the applied writes are in base now
    // Leading bytes of each write on the device.
    std::vector<size_t> on_device(life.writes.size(), 0);
    for (size_t i = 0; i < life.writes.size(); ++i)
      if (life.writes[i].end <= s.moment) on_device[i] = life.writes[i].data.size();
    for (const auto& [i, f] : s.inflight) {
      const WriteRec& w = life.writes[i];
      auto [from, n] = persisted(w, f);
      dev.apply(w.fd, w.off + from, w.data.data() + from, n);
      on_device[i] = n;
    }
    // A transaction is durable when the buffer of its commit record, and
    // every buffer before it, reached the device whole.
    std::vector<bool> durable(life.txs.size(), false);
    bool whole_so_far = true;
    for (const Buffer& b : buffers) {
      for (const Need& n : b.needs) whole_so_far = whole_so_far && on_device[n.write] >= n.bytes;
      if (!whole_so_far) break;
      for (uint64_t tid : b.commits) {
        auto it = tx_of_tid.find(tid);
        if (it != tx_of_tid.end()) durable[it->second] = true;
      }
    }
    ++st.states;
    std::string bad;
    for (const Returned& r : life.returned) {
      if (r.at > s.moment) continue;
      auto it = tx_of_tid.find(r.tid);
      if (it == tx_of_tid.end() || !durable[it->second]) {
        bad = "synchronous commit of transaction " + std::to_string(r.tid) +
              " returned before its commit record was on the device";
        break;
      }
    }
    Expect e = expected(life, durable);
    uint64_t next = 0;
    if (bad.empty() && recover(&next) != 0) bad = "recovery failed";
    if (bad.empty()) bad = check_recovered(dev, L, e, next);
    if (!bad.empty()) {
      st.fail(s.describe(life.writes) + ": " + bad + (diag ? diag() : "") +
              layout_of(life, s.moment, L));
    } else if (after) {
      after(si, dev.images(), e, next);
    }
    dev.restore(base);
  }
  return st;
}

}  // namespace crash
