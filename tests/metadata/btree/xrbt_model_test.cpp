// Model-based checker of the B-tree library over the real code and the
// in-memory host: random sequences of inserts, removals, updates, exact and
// case-insensitive lookups, next-key lookups and walks, data-chain walks and
// name searches, directory listings (whole, or resumed with changes between
// the calls), each compared with an ordered map, and the whole tree
// walked after every change (keys sorted in every block, every key inside
// its parent's bounds, every block reachable once, data chain and free list
// whole, space words consistent, nothing held, nothing leaked).
//
// The shapes vary what hand-made trees do not: blocks from 256 bytes up,
// directory names from 1 byte to the longest an insert accepts (longer ones
// must be refused with 22), few distinct keys (names equal ignoring case
// share a key, as callers hash them), pb trees with duplicate keys, and trees
// of three or more levels. A run grows its tree, churns it and drains it,
// then grows it again from empty (a keyless root node) and drains it once
// more, so blocks split, empty, are freed and reused. While it churns it
// removes whole subtrees (the root's last child, or some node's last child),
// which leaves a node whose last key is below its bound, and grows records
// again above that key: distinct keys, or a run of equal keys at that key and
// a few above, with next-key lookups from it. Every record inserted is looked
// up at once.
//
// The shape events each run reached (splits, splits of a node's last child,
// removals of a parent's last entry, the root emptied and regrown, next-key
// lookups answered from another child; tree_events.h) are printed, and the
// deep shapes must reach every one in builds without sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/tree_events.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using model_run::Rng;
using xrbt_test::check_tree;
using xrbt_test::Entry;
using xrbt_test::MemHost;
using xrbt_test::TreeMap;

namespace {

struct Shape {
  const char* name;
  uint32_t kind, bsize, rs;
  uint32_t keys;       // distinct key values (0: spread over the key space)
  int minlen, maxlen;  // directory name lengths (maxlen 0: the longest accepted)
  int steps;           // steps of one tree at length 1
  int trees;           // trees grown and drained per seed
  bool deep = false;   // must reach every shape event
};

constexpr uint32_t DIR = XRBT_KIND_DIR, PB = XRBT_KIND_PB;

const Shape kShapes[] = {
    {"dir 512, names 100-211, distinct hashes", DIR, 512, 8, 0, 100, 211, 700, 1, true},
    {"dir 512, names 1-longest, 3 hashes", DIR, 512, 8, 3, 1, 0, 900, 1},
    {"dir 512, names 1-30, 2 hashes", DIR, 512, 8, 2, 1, 30, 500, 4},
    {"dir 1024, names 1-longest, 12 hashes", DIR, 1024, 8, 12, 1, 0, 1200, 1},
    {"dir 2048, names 120-longest, 40 hashes", DIR, 2048, 8, 40, 120, 0, 1400, 1},
    {"dir 4096, names 1-40, 2 hashes", DIR, 4096, 8, 2, 1, 40, 900, 1},
    {"pb 512, 16-byte records, 4 keys", PB, 512, 16, 4, 0, 0, 600, 4},
    {"pb 512, 40-byte records, 2 keys", PB, 512, 40, 2, 0, 0, 500, 4, true},
    {"pb 512, 24-byte records, distinct keys", PB, 512, 24, 0, 0, 0, 1500, 1, true},
    {"pb 1024, 8-byte records, 30 keys", PB, 1024, 8, 30, 0, 0, 2500, 1},
    {"pb 2048, 136-byte records, 5 keys", PB, 2048, 136, 5, 0, 0, 1200, 1},
    {"dir 256, names 1-24, distinct hashes", DIR, 256, 8, 0, 1, 24, 1500, 1, true},
    {"pb 256, 8-byte records, distinct keys", PB, 256, 8, 0, 0, 0, 1500, 1, true},
};

struct Counts {
  uint64_t steps = 0, inserts = 0, refused = 0, removes = 0, updates = 0, lookups = 0, nocase = 0,
           next_keys = 0, walks = 0, chain_walks = 0, find_names = 0, checks = 0;
  // Directory listings: whole ones made at once, ones made call by call
  // with changes between the calls (from the start or from a point an
  // earlier listing returned), the calls, and the calls that started over
  // because the name to resume from had gone.
  uint64_t listings = 0, whole_listings = 0, old_points = 0, listing_calls = 0, started_over = 0;
  // Whole subtrees removed, and records grown again above a short last key.
  uint64_t prunes = 0, regrowths = 0;
  xrbt_test::TreeEvents events;
  int max_levels = 0;
  void add(const Counts& o) {
    steps += o.steps, inserts += o.inserts, refused += o.refused, removes += o.removes;
    updates += o.updates, lookups += o.lookups, nocase += o.nocase, next_keys += o.next_keys;
    walks += o.walks, chain_walks += o.chain_walks, find_names += o.find_names;
    checks += o.checks;
    listings += o.listings, whole_listings += o.whole_listings, old_points += o.old_points;
    listing_calls += o.listing_calls, started_over += o.started_over;
    prunes += o.prunes, regrowths += o.regrowths;
    events.add(o.events);
    max_levels = std::max(max_levels, o.max_levels);
  }
};

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
  return h;
}

// Record bytes of a given id: the id big-endian, then a pattern from it.
std::vector<uint8_t> record_of(uint32_t rs, uint64_t id) {
  std::vector<uint8_t> r(rs);
  md::put_be64(r.data(), 0, id);
  for (uint32_t i = 8; i < rs; ++i) r[i] = static_cast<uint8_t>(id * 31 + i);
  return r;
}
// The id of a record, or ~0 when its bytes are not those of record_of(id).
uint64_t id_of(const uint8_t* r, uint32_t rs) {
  uint64_t id = md::get_be64(r, 0);
  for (uint32_t i = 8; i < rs; ++i)
    if (r[i] != static_cast<uint8_t>(id * 31 + i)) return ~uint64_t{0};
  return id;
}

// Broken invariants of the library become failures of the step that met
// them instead of ending the process.
std::vector<std::string> g_asserts;
int note_assert(const char* prefix, const char* expr, int, const char* source, int line) {
  g_asserts.push_back(std::string(prefix) + expr + " (" + source + ":" + std::to_string(line) +
                      ")");
  return 0;
}

class Checker {
 public:
  Checker(const Shape& s, uint64_t seed)
      : s_(s), rng_(seed), h_(s.kind, s.bsize, s.rs), is_pb_(s.kind == PB) {
    // Two entries must fit an empty data block.
    const int hdr = is_pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
    const int esz = is_pb_ ? XRBTPBK_SIZE : XRBTDDK_SIZE;
    longest_ = std::min<int>(XRBT_DIR_NAME_MAX,
                             (static_cast<int>(s.bsize) - hdr) / 2 - static_cast<int>(s.rs) - esz);
    maxlen_ = s.maxlen == 0 ? longest_ : std::min(s.maxlen, longest_);
  }

  // Grows, churns and drains the tree, then grows it again from empty and
  // drains it once more; "" or the first failure. While it churns, whole
  // subtrees are removed and grown again: planned operations, which go one
  // a step before the random ones.
  std::string run(int steps) {
    const int grow = steps / 2, churn = steps * 4 / 5, regrow = steps / 10;
    for (int i = 0; i < steps + regrow && fail_.empty(); ++i) {
      step_ = i;
      int phase = i < grow ? 0 : i < churn ? 1 : i < steps ? 2 : 0;
      if (i == steps) {
        // Down to an empty tree (a keyless root node) and back.
        plan_.clear();
        listing_.active = false;
        drain();
      }
      if (!is_pb_) listing_tick();
      if (fail_.empty()) {
        if (plan_.empty() && phase == 1 && rng_.chance(8)) plan_prune();
        if (!plan_.empty()) {
          plan_.run_next();
        } else {
          one_step(phase);
        }
      }
      if (fail_.empty()) invariants();
      if (fail_.empty() && (i % 97 == 0 || i == grow - 1 || i == churn - 1)) reach_all();
      ++counts.steps;
    }
    plan_.clear();
    listing_.active = false;
    drain();
    return fail_;
  }

  Counts counts;

 private:
  bool fail(const std::string& what) {
    if (fail_.empty()) {
      fail_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
      if (!g_asserts.empty() && what != g_asserts.front()) fail_ += "; " + g_asserts.front();
    }
    return false;
  }
  size_t size() const { return is_pb_ ? pb_model_size_ : dir_.size(); }

  // Removes what is left through lookups: every record must still be found.
  void drain() {
    while (fail_.empty() && size() > 0) {
      if (is_pb_)
        pb_remove(pb_.begin()->first);
      else
        dir_remove(dir_names_.front());
      if (fail_.empty()) invariants();
    }
  }

  void one_step(int phase) {
    static const int ins[] = {75, 40, 10}, rem[] = {5, 40, 70};
    int r = static_cast<int>(rng_.in(0, 99));
    if (r < ins[phase]) return is_pb_ ? pb_insert() : dir_create();
    r -= ins[phase];
    if (r < rem[phase]) {
      if (is_pb_) return pb_remove(pick_pb_key());
      return dir_remove(pick_name());
    }
    r = static_cast<int>(rng_.in(0, 99));
    if (r < 8) return chain_walk();
    if (r < 16) return find_name();
    if (r < 26) return is_pb_ ? pb_update() : dir_update();
    if (is_pb_)
      return r < 60 ? pb_lookup(pick_pb_key()) : r < 90 ? pb_next(pick_pb_key()) : pb_walk();
    return r < 60 ? dir_lookup_exact(pick_name()) : dir_lookup_nocase(pick_name());
  }

  // ---------------------------------------------------------------------
  // Directories: names -> {key, id}; names equal ignoring case share a key.

  struct DirRec {
    uint32_t key;
    uint64_t id;
  };

  // Few keys are drawn unevenly: most records take the largest, so the
  // child that opens its run also holds smaller keys while it splits again
  // and again, as the nodes above it fill and split too.
  static uint64_t skewed(uint64_t u, uint32_t keys) {
    return u % 100 < 90 ? keys - 1 : (u / 100) % keys;
  }
  uint32_t dir_key(const std::string& name) const {
    uint32_t h = fnv(lower(name));
    return s_.keys == 0 ? h : 0x1000 + static_cast<uint32_t>(skewed(h, s_.keys)) * 0x9E37u;
  }

  std::string random_name() {
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    int len;
    if (rng_.chance(6))
      len = longest_ + static_cast<int>(rng_.in(1, 12));  // refused
    else if (s_.minlen <= 8 && rng_.chance(25))
      len = static_cast<int>(rng_.in(1, 8));
    else
      len = static_cast<int>(
          rng_.in(static_cast<uint64_t>(s_.minlen), static_cast<uint64_t>(maxlen_)));
    std::string n(static_cast<size_t>(len), 'x');
    for (char& ch : n) ch = kChars[rng_.in(0, sizeof kChars - 2)];
    return n;
  }
  std::string case_variant(std::string n) {
    for (char& ch : n)
      if (rng_.chance(50)) {
        if (ch >= 'a' && ch <= 'z')
          ch = static_cast<char>(ch - 'a' + 'A');
        else if (ch >= 'A' && ch <= 'Z')
          ch = static_cast<char>(ch - 'A' + 'a');
      }
    return n;
  }
  // An existing name, a case variant of one, or a new one.
  std::string pick_name() {
    if (dir_names_.empty() || rng_.chance(20)) return random_name();
    const std::string& n = dir_names_[rng_.in(0, dir_names_.size() - 1)];
    return rng_.chance(25) ? case_variant(n) : n;
  }
  void dir_add(const std::string& n, DirRec r) {
    if (listing_.active) listing_.touched.insert(n);
    dir_index_[n] = dir_names_.size();
    dir_names_.push_back(n);
    dir_[n] = r;
  }
  void dir_erase(const std::string n) {
    if (listing_.active) listing_.touched.insert(n);
    size_t i = dir_index_[n];
    dir_index_[dir_names_.back()] = i;
    std::swap(dir_names_[i], dir_names_.back());
    dir_names_.pop_back();
    dir_index_.erase(n);
    dir_.erase(n);
  }

  // Exact (or, with XRBT_LOOKUP_CASE, case-insensitive) lookup of a name.
  // 0 found (id and, with XRBT_LOOKUP_COPY, the stored name out), else the
  // error. With cur the cursor is handed out.
  int dir_lookup(const std::string& name, uint32_t flags, uint64_t* id, std::string* stored,
                 xrbt_cursor_t** cur = nullptr) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back(0);
    uint64_t key = dir_key(name);
    uint8_t rec[8] = {};
    int err = 0;
    int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, buf.data(), static_cast<int>(name.size()), rec,
                         flags, cur, &err);
    if (rc != 0) {
      if (rc != -err)
        fail("lookup result " + std::to_string(rc) + " with error " + std::to_string(err));
      return err;
    }
    *id = id_of(rec, 8);
    if (stored) stored->assign(buf.data(), name.size());
    return 0;
  }

  void dir_create() {
    dir_create_name(rng_.chance(15) && !dir_names_.empty() ? pick_name() : random_name());
  }

  void dir_create_name(const std::string& n) {
    op_ = "create";
    uint64_t id = 0;
    if (static_cast<int>(n.size()) > longest_) {
      // Two entries of this size would not fit a block: refused.
      std::vector<uint8_t> r = record_of(8, next_id_);
      int err = 0;
      if (xrbtree_insert(&h_.tree, h_.fh(), dir_key(n), n.data(), static_cast<int>(n.size()),
                         r.data(), 0, &err) != -1 ||
          err != 22)
        fail("name of " + std::to_string(n.size()) + " bytes not refused with 22");
      ++counts.refused;
      return;
    }
    // As a caller creates: look the name up first.
    int e = dir_lookup(n, 0, &id, nullptr);
    ++counts.lookups;
    auto it = dir_.find(n);
    if (it != dir_.end()) {
      if (e != 0 || id != it->second.id)
        fail("existing name " + n + " not found: " + std::to_string(e));
      return;
    }
    if (e != 2) {
      fail("absent name found or lookup failed: " + std::to_string(e));
      return;
    }
    id = next_id_++;
    std::vector<uint8_t> r = record_of(8, id);
    int err = 0;
    if (xrbtree_insert(&h_.tree, h_.fh(), dir_key(n), n.data(), static_cast<int>(n.size()),
                       r.data(), 0, &err) != 0) {
      fail("insert of a " + std::to_string(n.size()) + "-byte name failed: " + std::to_string(err));
      return;
    }
    dir_add(n, {dir_key(n), id});
    ++counts.inserts;
    uint64_t got = 0;
    e = dir_lookup(n, 0, &got, nullptr);
    if (e != 0 || got != id)
      fail("name of " + std::to_string(n.size()) + " bytes, key 0x" + hex(dir_key(n)) +
           " not found right after its insert: " + std::to_string(e));
  }

  void dir_remove(const std::string n) {
    op_ = "remove";
    if (static_cast<int>(n.size()) > XRBT_DIR_NAME_MAX) return;
    uint64_t id = 0;
    xrbt_cursor_t* c = nullptr;
    int e = dir_lookup(n, 0, &id, nullptr, &c);
    auto it = dir_.find(n);
    if (it == dir_.end()) {
      if (e != 2) fail("absent name " + n + " found for removal: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    if (e != 0) {
      fail("name of " + std::to_string(n.size()) + " bytes, key 0x" + hex(it->second.key) +
           " not found for removal: " + std::to_string(e));
      return;
    }
    if (id != it->second.id) {
      fail("removal found another record");
      xrbtree_rele(&c);
      return;
    }
    xrbtree_remove(&c);
    if (c != nullptr) fail("cursor not freed by remove");
    dir_erase(n);
    ++counts.removes;
  }

  void dir_update() {
    op_ = "update";
    if (dir_names_.empty()) return;
    std::string n = dir_names_[rng_.in(0, dir_names_.size() - 1)];
    uint64_t id = 0;
    xrbt_cursor_t* c = nullptr;
    int e = dir_lookup(n, 0, &id, nullptr, &c);
    if (e != 0 || id != dir_[n].id) {
      fail("name to update not found: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    uint64_t nid = next_id_++;
    std::vector<uint8_t> r = record_of(8, nid);
    xrbtree_update(&c, r.data());
    dir_[n].id = nid;
    ++counts.updates;
  }

  void dir_lookup_exact(const std::string& n) {
    op_ = "lookup";
    if (static_cast<int>(n.size()) > XRBT_DIR_NAME_MAX) return;
    uint64_t id = 0;
    int e = dir_lookup(n, 0, &id, nullptr);
    ++counts.lookups;
    auto it = dir_.find(n);
    if (it == dir_.end()) {
      if (e != 2) fail("absent name found: " + std::to_string(e));
    } else if (e != 0) {
      fail("name of " + std::to_string(n.size()) + " bytes, key 0x" + hex(it->second.key) +
           " not found: " + std::to_string(e));
    } else if (id != it->second.id) {
      fail("lookup returned another record");
    }
  }

  void dir_lookup_nocase(const std::string& n) {
    op_ = "case-insensitive lookup";
    if (static_cast<int>(n.size()) > XRBT_DIR_NAME_MAX) return;
    uint64_t id = 0;
    std::string stored;
    int e = dir_lookup(n, XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY, &id, &stored);
    ++counts.nocase;
    // Every stored name equal ignoring case is an answer.
    const std::string ln = lower(n);
    bool any = false;
    for (const std::string& m : dir_names_)
      if (m.size() == n.size() && lower(m) == ln) any = true;
    if (!any) {
      if (e != 2) fail("no name equal ignoring case, yet: " + std::to_string(e));
      return;
    }
    if (e != 0) {
      fail("a name equal ignoring case not found: " + std::to_string(e));
      return;
    }
    auto it = dir_.find(stored);
    if (it == dir_.end() || lower(stored) != ln)
      fail("copied name is not a stored variant");
    else if (it->second.id != id)
      fail("copied name and record disagree");
  }

  // ---------------------------------------------------------------------
  // Directory listings, read as a caller reads them: each call returns the
  // image of one data block and the key and name of the entry to resume
  // from; the caller takes the image's entries from that entry on (from the
  // first entry of the key on when the call started over without the name,
  // or the name is not in the image).

  struct Resume {
    uint32_t key = 0;
    std::string name;
    bool named = false;
  };
  using Name = std::pair<uint32_t, std::string>;  // hash and name
  struct Listed {
    std::vector<Name> image;  // every entry of the image, in block order
    std::vector<Name> names;  // those from the resume point on
    Resume next;
    uint32_t flags = 0;
    bool end = false;
  };
  // A listing made call by call, with changes between the calls.
  struct Listing {
    bool active = false;
    Resume at;
    std::set<std::string> seen;
    std::set<uint32_t> started_over;  // keys whose names may come again
    std::vector<std::string> expected;  // names after the start point then
    std::set<std::string> touched;      // created or removed since
    size_t calls = 0;  // since the start or the last start-over
  };

  static std::string show(const Resume& r) {
    return r.named ? "0x" + hex(r.key) + "/" + std::to_string(r.name.size()) + "-byte name"
                   : "0x" + hex(r.key);
  }

  // Where a listing from at must go on in the tree's entries (tree order):
  // at the named entry while it is there, else at the first entry of the key
  // or above. *gone: the name has gone while entries of its key remain, so
  // the call must start over without it.
  static size_t resume_index(const std::vector<Entry>& order, const Resume& at, bool* gone) {
    size_t first = order.size();
    bool key_left = false;
    for (size_t i = 0; i < order.size(); ++i) {
      const uint32_t k = static_cast<uint32_t>(order[i].key);
      if (k >= at.key && first == order.size()) first = i;
      if (k == at.key) {
        key_left = true;
        if (at.named && order[i].name == at.name) {
          *gone = false;
          return i;
        }
      }
    }
    *gone = at.named && key_left;
    return first;
  }

  // One listing call from at, checked against the tree's entries: the names
  // it gives are the entries from the resume point on, up to the end of one
  // data block, and the point it returns is the entry after them (or the end,
  // flag 1 and next key 1, when there is none).
  bool readdir_call(const Resume& at, const std::vector<Entry>& order, Listed* out) {
    ++counts.listing_calls;
    uint32_t next_key = 0, blockno = 0, flags = 0;
    int next_len = -1, copied = -1;
    char next_name[XRBT_DIR_NAME_MAX + 1];
    std::vector<uint8_t> buf(XRBT_READDIR_COPY, 0xEE);
    int got = xrbtree_readdir(&h_.tree, h_.fh(), at.key, at.named ? at.name.c_str() : nullptr,
                              &next_key, &next_len, next_name, &blockno, &flags, buf.data(),
                              &copied);
    const std::string from = "listing from " + show(at) + ": ";
    if (!g_asserts.empty()) return fail(from + g_asserts.front());
    if (h_.live_holds() != 0) return fail(from + "blocks still held");
    const int image = static_cast<int>(std::min<uint32_t>(s_.bsize, XRBT_READDIR_COPY));
    if (got != copied || (got != 0 && got != image))
      return fail(from + "returned " + std::to_string(got) + ", copied " + std::to_string(copied));
    out->flags = flags;
    out->end = (flags & XRBT_RD_END) != 0;
    if (out->end && next_key != 1) return fail(from + "end with next key 0x" + hex(next_key));
    if (got == 0 && !out->end) return fail(from + "nothing copied before the end");
    out->image.clear();
    if (got > 0) {
      // The image is the start of the data block it names; the names of a
      // block larger than the image are read from that block.
      uint64_t blk = blockno, next = 0;
      uint8_t* bytes = nullptr;
      int err = 0;
      void* bp = xrbtree_get_data_block(&h_.tree, h_.fh(), &blk, &next, &bytes, &err);
      if (bp == nullptr) return fail(from + "block 0x" + hex(blockno) + " of the image not had");
      const bool same = std::memcmp(bytes, buf.data(), static_cast<size_t>(got)) == 0;
      const bool untouched = std::all_of(buf.begin() + got, buf.end(),
                                         [](uint8_t b) { return b == 0xEE; });
      const uint8_t* src = s_.bsize <= XRBT_READDIR_COPY ? buf.data() : bytes;
      const int n = md::get_be16(src, 4);
      bool sound = true;
      for (int i = 0; i < n && sound; ++i) {
        xrbt_dir_key_t k = xrbt_dir_key_get(src, i);
        sound = k.len >= 8 && k.base + k.len <= s_.bsize;
        if (sound)
          out->image.emplace_back(k.hash, std::string(reinterpret_cast<const char*>(src) + k.base +
                                                           8, k.len - 8u));
      }
      xrbtree_rele_data_block(&h_.tree, h_.fh(), bp);
      if (!same) return fail(from + "image differs from block 0x" + hex(blockno));
      if (!untouched) return fail(from + "bytes written past the image");
      if (!sound) return fail(from + "image holds an entry outside the block");
    }
    // The caller's reading of the image.
    size_t from_i = out->image.size();
    for (size_t i = 0; i < out->image.size(); ++i)
      if (out->image[i].first >= at.key) {
        from_i = i;
        break;
      }
    if (at.named && !(flags & XRBT_RD_RESTARTED))
      for (size_t i = 0; i < out->image.size(); ++i)
        if (out->image[i] == Name{at.key, at.name}) from_i = i;
    out->names.assign(out->image.begin() + static_cast<long>(from_i), out->image.end());
    // Against the tree.
    bool gone = false;
    const size_t start = resume_index(order, at, &gone);
    if (((flags & XRBT_RD_RESTARTED) != 0) != gone)
      return fail(from + (gone ? "the name had gone, yet no start-over (flags 0x" + hex(flags) + ")"
                               : "started over though the name is there"));
    if (flags & XRBT_RD_RESTARTED) ++counts.started_over;
    const size_t n = out->names.size();
    if (start + n > order.size())
      return fail(from + std::to_string(n) + " names, " + std::to_string(order.size() - start) +
                  " left in the tree");
    for (size_t i = 0; i < n; ++i)
      if (static_cast<uint32_t>(order[start + i].key) != out->names[i].first ||
          order[start + i].name != out->names[i].second)
        return fail(from + "name " + std::to_string(i) + " of " + std::to_string(n) +
                    " is not the tree's entry " + std::to_string(start + i) + " of " +
                    std::to_string(order.size()) + " (image of " +
                    std::to_string(out->image.size()) + ")");
    if (out->end) {
      if (start + n != order.size())
        return fail(from + "end after " + std::to_string(start + n) + " of " +
                    std::to_string(order.size()) + " entries");
      return true;
    }
    if (n == 0) return fail(from + "no name and not the end");
    if (start + n >= order.size()) return fail(from + "no end after the last entry");
    out->next = {next_key, std::string(next_name, static_cast<size_t>(std::max(next_len, 0))),
                 true};
    const Entry& want = order[start + n];
    if (static_cast<uint32_t>(want.key) != next_key || want.name != out->next.name)
      return fail(from + "resumes at " + show(out->next) + ", want the tree's entry " +
                  std::to_string(start + n) + " 0x" + hex(want.key));
    const bool last_key = next_key == out->image.back().first;
    if (last_key != ((flags & XRBT_RD_LASTKEY) == XRBT_RD_LASTKEY))
      return fail(from + "flags 0x" + hex(flags) + " for a resume key " +
                  (last_key ? "equal to" : "other than") + " the image's last");
    return true;
  }

  // A whole listing with no change between the calls: every name exactly
  // once, in tree order, and flag 1 at the end.
  void list_whole() {
    op_ = "whole listing";
    ++counts.listings, ++counts.whole_listings;
    std::vector<Entry> order;
    std::string e = check_tree(h_, &order);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    Resume at;
    std::vector<Name> all;
    uint32_t prev_flags = 0;
    for (size_t calls = 0;; ++calls) {
      if (calls > h_.blocks.size() + 1) {
        fail("listing does not end");
        return;
      }
      Listed l;
      if (!readdir_call(at, order, &l)) return;
      if (calls > 0 && (prev_flags & XRBT_RD_LASTKEY) != XRBT_RD_LASTKEY) {
        // This image is the block the previous call looked at to resume.
        bool shared = l.image.size() > 1 && l.image[0].first == l.image[1].first;
        if (shared != ((prev_flags & XRBT_RD_SHARED) != 0)) {
          fail("flags 0x" + hex(prev_flags) + " before a block whose first two keys are " +
               (shared ? "equal" : "different"));
          return;
        }
      }
      all.insert(all.end(), l.names.begin(), l.names.end());
      if (l.end) break;
      prev_flags = l.flags;
      at = l.next;
    }
    if (all.size() != order.size()) fail("whole listing gave " + std::to_string(all.size()) +
                                          " names of " + std::to_string(order.size()));
  }

  void list_start(bool from_old_point) {
    op_ = "listing";
    ++counts.listings;
    listing_ = Listing{};
    if (from_old_point) {
      ++counts.old_points;
      listing_.at = old_points_[rng_.in(0, old_points_.size() - 1)];
    }
    std::vector<Entry> order;
    check_tree(h_, &order);
    bool gone = false;
    for (size_t i = resume_index(order, listing_.at, &gone); i < order.size(); ++i)
      listing_.expected.push_back(order[i].name);
    listing_.active = true;
  }

  // One more call of the listing under way. Every name comes at most once
  // (but those of a key the listing started over at), and at the end every
  // name that was there from the start point on, and was neither created
  // nor removed since, has come.
  void list_next() {
    op_ = "listing";
    Listing& li = listing_;
    if (li.at.named && rng_.chance(10) && dir_.count(li.at.name)) {
      dir_remove(li.at.name);  // the name to resume from goes
      if (!fail_.empty()) return;
      op_ = "listing";
    }
    std::vector<Entry> order;
    std::string e = check_tree(h_, &order);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    // Calls move forward but for a start-over, which goes back to the
    // first entry of its key.
    if (++li.calls > 2 * h_.blocks.size() + 8) {
      fail("listing does not end");
      return;
    }
    Listed l;
    if (!readdir_call(li.at, order, &l)) return;
    if (l.flags & XRBT_RD_RESTARTED) {
      li.started_over.insert(li.at.key);
      li.calls = 0;
    }
    for (const Name& n : l.names)
      if (!li.seen.insert(n.second).second && !li.started_over.count(n.first) &&
          !li.touched.count(n.second)) {
        fail("listing gives a " + std::to_string(n.second.size()) + "-byte name of 0x" +
             hex(n.first) + " twice");
        return;
      }
    if (!l.end) {
      li.at = l.next;
      if (old_points_.size() < 8)
        old_points_.push_back(l.next);
      else if (rng_.chance(30))
        old_points_[rng_.in(0, old_points_.size() - 1)] = l.next;
      return;
    }
    li.active = false;
    for (const std::string& n : li.expected)
      if (!li.touched.count(n) && !li.seen.count(n)) {
        fail("listing misses a " + std::to_string(n.size()) + "-byte name of 0x" +
             hex(dir_key(n)) + " that was there throughout");
        return;
      }
  }

  // Listings run beside the other operations: one under way goes on by a
  // call or a few on some steps, so the tree changes between its calls.
  void listing_tick() {
    if (listing_.active) {
      if (rng_.chance(3)) {
        listing_.active = false;  // given up; its point may be resumed later
        return;
      }
      if (rng_.chance(50))
        for (int i = static_cast<int>(rng_.in(1, 3)); i > 0 && listing_.active && fail_.empty();
             --i)
          list_next();
      return;
    }
    if (!rng_.chance(3)) return;
    int r = static_cast<int>(rng_.in(0, 99));
    if (r < 40)
      list_whole();
    else
      list_start(r >= 80 && !old_points_.empty());
  }

  // ---------------------------------------------------------------------
  // pb trees: key -> ids (several records may share a key).

  uint64_t pb_key() {
    if (s_.keys == 0) {
      uint64_t k = rng_.next();
      return k == 0 || k == XRBT_MAX_KEY ? 1 : k;
    }
    return 0x10 + skewed(rng_.next(), s_.keys) * 0x1000;
  }
  // An existing key, a key between keys, or a new one.
  uint64_t pick_pb_key() {
    if (pb_.empty() || rng_.chance(25)) return rng_.chance(50) ? pb_key() : pb_key() + 1;
    auto it = pb_.begin();
    std::advance(it, static_cast<long>(rng_.in(0, pb_.size() - 1)));
    return it->first;
  }

  int pb_find(uint64_t* key, uint32_t flags, uint64_t* id, xrbt_cursor_t** cur = nullptr) {
    std::vector<uint8_t> rec(s_.rs);
    int err = 0;
    int rc = xrbt_lookup(&h_.tree, h_.fh(), key, nullptr, 0, rec.data(), flags, cur, &err);
    if (rc != 0) {
      if (rc != -err)
        fail("lookup result " + std::to_string(rc) + " with error " + std::to_string(err));
      return err;
    }
    *id = id_of(rec.data(), s_.rs);
    return 0;
  }
  bool pb_has(uint64_t key, uint64_t id) {
    auto it = pb_.find(key);
    return it != pb_.end() && it->second.count(id) != 0;
  }

  void pb_insert() { pb_insert_key(pb_.empty() || rng_.chance(70) ? pb_key() : pick_pb_key()); }

  void pb_insert_key(uint64_t key) {
    op_ = "insert";
    uint64_t id = next_id_++;
    std::vector<uint8_t> r = record_of(s_.rs, id);
    int err = 0;
    if (xrbtree_insert(&h_.tree, h_.fh(), key, nullptr, 0, r.data(), 0, &err) != 0) {
      fail("insert failed: " + std::to_string(err));
      return;
    }
    pb_[key].insert(id);
    ++pb_model_size_;
    ++counts.inserts;
    uint64_t k = key, got = 0;
    int e = pb_find(&k, 0, &got);
    if (e != 0 || !pb_has(key, got))
      fail("key 0x" + hex(key) + " not found right after its insert: " + std::to_string(e));
  }

  void pb_remove(uint64_t key) {
    op_ = "remove";
    uint64_t k = key, id = 0;
    xrbt_cursor_t* c = nullptr;
    int e = pb_find(&k, 0, &id, &c);
    if (!pb_.count(key)) {
      if (e != 2) fail("absent key found for removal: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    if (e != 0) {
      fail("key 0x" + hex(key) + " (" + std::to_string(pb_[key].size()) +
           " records) not found for removal: " + std::to_string(e));
      return;
    }
    if (!pb_has(key, id)) {
      fail("removal found a record that is not the key's");
      xrbtree_rele(&c);
      return;
    }
    xrbtree_remove(&c);
    pb_[key].erase(id);
    if (pb_[key].empty()) pb_.erase(key);
    --pb_model_size_;
    ++counts.removes;
  }

  // Removes the record at index idx of data block blk through a cursor of
  // xrbt_lookup_block; it must be the record of key with that id.
  void pb_remove_at(uint64_t key, uint64_t blk, int idx, uint64_t id) {
    op_ = "remove by block";
    if (!pb_has(key, id)) return;  // gone since it was planned
    const uint8_t* b = h_.block(blk);
    if (b == nullptr || idx >= md::get_be16(b, XRBTPB_ENTS) ||
        xrbt_pb_key_get(b, idx).key != key ||
        id_of(b + xrbt_pb_key_get(b, idx).offs, s_.rs) != id) {
      fail("record " + std::to_string(idx) + " of block 0x" + hex(blk) + " is not key 0x" +
           hex(key) + " record " + std::to_string(id));
      return;
    }
    uint64_t k = key;
    xrbt_cursor_t* c = nullptr;
    int err = 0;
    int rc = xrbt_lookup_block(&h_.tree, h_.fh(), &k, blk, idx, 0, &c, &err);
    if (rc != 0) {
      fail("record " + std::to_string(idx) + " of block 0x" + hex(blk) + ", key 0x" + hex(key) +
           " not had: " + std::to_string(err));
      return;
    }
    xrbtree_remove(&c);
    if (c != nullptr) fail("cursor not freed by remove");
    pb_[key].erase(id);
    if (pb_[key].empty()) pb_.erase(key);
    --pb_model_size_;
    ++counts.removes;
  }

  void pb_update() {
    op_ = "update";
    if (pb_.empty()) return;
    uint64_t key = pick_pb_key(), k = key, id = 0;
    xrbt_cursor_t* c = nullptr;
    int e = pb_find(&k, 0, &id, &c);
    if (!pb_.count(key)) {
      if (c) xrbtree_rele(&c);
      return;
    }
    if (e != 0 || !pb_has(key, id)) {
      fail("key to update not found: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    uint64_t nid = next_id_++;
    std::vector<uint8_t> r = record_of(s_.rs, nid);
    xrbtree_update(&c, r.data());
    pb_[key].erase(id);
    pb_[key].insert(nid);
    ++counts.updates;
  }

  void pb_lookup(uint64_t key) {
    op_ = "lookup";
    uint64_t k = key, id = 0;
    int e = pb_find(&k, 0, &id);
    ++counts.lookups;
    if (!pb_.count(key)) {
      if (e != 2) fail("absent key 0x" + hex(key) + " found: " + std::to_string(e));
    } else if (e != 0) {
      fail("key 0x" + hex(key) + " not found: " + std::to_string(e));
    } else if (!pb_has(key, id)) {
      fail("lookup returned a record of another key");
    }
  }

  // Next-key lookup: the first key above the one asked for.
  void pb_next(uint64_t key) {
    op_ = "next-key lookup";
    uint64_t k = key, id = 0;
    int e = pb_find(&k, XRBT_LOOKUP_NEXT, &id);
    ++counts.next_keys;
    auto it = pb_.upper_bound(key);
    if (it == pb_.end()) {
      if (e != 2)
        fail("next key after the largest, from 0x" + hex(key) + ": " + std::to_string(e) +
             " key 0x" + hex(k));
    } else if (e != 0) {
      fail("next key after 0x" + hex(key) + " not found: " + std::to_string(e));
    } else if (k != it->first) {
      fail("next key after 0x" + hex(key) + " is 0x" + hex(k) + ", want 0x" + hex(it->first));
    } else if (!pb_has(k, id)) {
      fail("next-key lookup returned a record of another key");
    } else {
      counts.events.next_key(map_, order_, h_.root_addr, key, k);
    }
  }

  // A walk over every key with next-key lookups, each from the key found.
  void pb_walk() {
    op_ = "next-key walk";
    uint64_t k = 0;
    auto it = pb_.begin();
    for (size_t n = 0; n <= pb_.size(); ++n) {
      uint64_t found = k, id = 0;
      int e = pb_find(&found, XRBT_LOOKUP_NEXT, &id);
      if (it == pb_.end()) {
        if (e != 2) fail("walk goes on after the largest key: 0x" + hex(found));
        break;
      }
      if (e != 0 || found != it->first) {
        fail("walk from 0x" + hex(k) + " gives 0x" + hex(found) + " (" + std::to_string(e) +
             "), want 0x" + hex(it->first));
        break;
      }
      counts.events.next_key(map_, order_, h_.root_addr, k, found);
      k = found;
      ++it;
    }
    ++counts.walks;
  }

  // ---------------------------------------------------------------------
  // Both kinds.

  // The data-block chain from block 0: every record once.
  void chain_walk() {
    op_ = "data-chain walk";
    ++counts.chain_walks;
    std::multiset<std::pair<std::string, uint64_t>> got, want;
    uint64_t blk = 0;
    std::set<uint64_t> seen;
    for (;;) {
      uint64_t next = 0;
      uint8_t* bytes = nullptr;
      int err = 0;
      void* bp = xrbtree_get_data_block(&h_.tree, h_.fh(), &blk, &next, &bytes, &err);
      if (bp == nullptr) {
        if (size() != 0 || err != 2)
          fail("data block 0x" + hex(blk) + " not had: " + std::to_string(err));
        return;
      }
      int pos = 0, r;
      std::vector<uint8_t> rec(s_.rs);
      char name[XRBT_DIR_NAME_MAX + 8];
      const xrbt_dataops_t& ops = is_pb_ ? xrbt_pb_dataops : xrbt_dir_dataops;
      while ((r = ops.data_scan(&h_.tree, bytes, &pos, name, rec.data())) > 0) {
        std::string label;
        if (is_pb_) {
          uint64_t key;
          std::memcpy(&key, name, 8);
          label = hex(key);
        } else {
          label = name;
        }
        got.insert({label, id_of(rec.data(), s_.rs)});
      }
      xrbtree_rele_data_block(&h_.tree, h_.fh(), bp);
      if (r < 0) {
        fail("scan of data block failed");
        return;
      }
      if (next == 0) break;
      if (!seen.insert(blk).second || seen.size() > h_.blocks.size()) {
        fail("data chain loops");
        return;
      }
      blk = next;
    }
    if (is_pb_) {
      for (auto& [k, ids] : pb_)
        for (uint64_t id : ids) want.insert({hex(k), id});
    } else {
      for (auto& [n, r] : dir_) want.insert({n, r.id});
    }
    if (got != want)
      fail("data chain holds " + std::to_string(got.size()) + " records, want " +
           std::to_string(want.size()));
  }

  // The name (directory) or key (pb) of a record found by its bytes.
  void find_name() {
    op_ = "find name";
    if (size() == 0) return;
    ++counts.find_names;
    uint64_t id;
    std::string want;
    if (is_pb_) {
      auto it = pb_.begin();
      std::advance(it, static_cast<long>(rng_.in(0, pb_.size() - 1)));
      id = *it->second.begin();
      want = hex(it->first);
    } else {
      want = dir_names_[rng_.in(0, dir_names_.size() - 1)];
      id = dir_[want].id;
    }
    std::vector<uint8_t> r = record_of(s_.rs, id);
    char name[XRBT_DIR_NAME_MAX + 8] = {};
    int err = 0;
    if (xrbtree_find_name(&h_.tree, h_.fh(), name, r.data(), &err) != 0) {
      fail("record not found by its bytes: " + std::to_string(err));
      return;
    }
    std::string got;
    if (is_pb_) {
      uint64_t key;
      std::memcpy(&key, name, 8);
      got = hex(key);
    } else {
      got = name;
    }
    if (got != want) fail("find name gives another entry");
  }

  // Every record is reached by a search (pb: every key).
  void reach_all() {
    op_ = "reach all";
    if (is_pb_) {
      for (auto& [k, ids] : pb_) pb_lookup(k);
      if (!pb_.empty()) pb_walk();
    } else {
      for (const std::string& n : std::vector<std::string>(dir_names_)) dir_lookup_exact(n);
    }
  }

  // ---------------------------------------------------------------------
  // Planned operations: whole subtrees removed and records grown again. Each
  // goes as one step, checked as every step is.

  template <typename F>
  void plan(F&& f) {
    plan_.add(std::forward<F>(f));
  }

  // Removes every record under block addr (directory entries by name, pb
  // records by block and index, as records of one key may stand in other
  // subtrees too), then grows records again above the last key of a node
  // that the removal left with a last key below its bound. Removals go on (a
  // few rounds at most) while the block still stands.
  void plan_remove_under(uint64_t addr, int round) {
    auto it = map_.find(addr);
    if (it == map_.end() || it->second.first == it->second.end || round > 3) {
      plan([this] { plan_regrow(); });
      return;
    }
    if (!is_pb_) {
      for (size_t i = it->second.first; i < it->second.end; ++i)
        plan([this, n = order_[i].name] { dir_remove(n); });
    } else {
      // By block and index, last first, so that the indexes stay.
      for (auto& [blk, p] : map_) {
        if (p.node || p.first < it->second.first || p.end > it->second.end) continue;
        for (size_t i = p.end; i-- > p.first;)
          plan([this, k = order_[i].key, blk = blk, idx = static_cast<int>(i - p.first),
                id = id_of(order_[i].record.data(), s_.rs)] { pb_remove_at(k, blk, idx, id); });
      }
    }
    plan([this, addr, round] { plan_remove_under(addr, round + 1); });
  }

  // A whole subtree: the root's last child's, or the last child's of some
  // node whose children are nodes (so that a node is left with a last key
  // below its bound); in a tree of two levels a data block.
  void plan_prune() {
    const uint64_t target =
        xrbt_test::prune_target(map_, h_.root_addr, rng_.chance(50), rng_.next());
    if (target == 0) return;
    ++counts.prunes;
    plan_remove_under(target, 0);
  }

  // Records again above the last key S of a node whose last key is below its
  // bound: they go to its last child. pb trees take distinct keys above S, or
  // a run of records of key S and a few keys above it, then next-key lookups
  // from S; directories take names whose key lies above S, or equals it.
  void plan_regrow() {
    std::vector<const xrbt_test::Placed*> shorts, equal;
    for (auto& [addr, p] : map_) {
      if (!p.short_key()) continue;
      shorts.push_back(&p);
      const size_t n = p.children.size();
      if (n >= 2 && map_.at(p.children[n - 2]).hi == p.last_key) equal.push_back(&p);
    }
    if (shorts.empty()) return;
    ++counts.regrowths;
    if (is_pb_ && !equal.empty() && rng_.chance(35)) {
      // A node ending in children of one key S, the last of which holds
      // records up to the node's bound: a few keys above S go there, and a
      // next-key lookup from S passes the others but not that one.
      const xrbt_test::Placed& p = *equal[rng_.in(0, equal.size() - 1)];
      const uint64_t s = p.last_key, top = s + rng_.in(1, 3);
      for (uint64_t k = s + 1; k <= top && k <= p.hi && k != XRBT_MAX_KEY; ++k)
        plan([this, k] { pb_insert_key(k); });
      plan([this, s] { pb_next(s); });
      return;
    }
    const xrbt_test::Placed& p = *shorts[rng_.in(0, shorts.size() - 1)];
    const uint64_t s = p.last_key, hi = p.hi;
    const int per_block = static_cast<int>(
        (s_.bsize - (is_pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE)) /
        (is_pb_ ? XRBTPBK_SIZE + s_.rs : XRBTDDK_SIZE + s_.rs + (s_.minlen + maxlen_) / 2));
    // 0 distinct keys in steps above S, 1 a run at S and a few above, 2
    // keys spread above S.
    const int r = static_cast<int>(rng_.in(0, 99)), mode = r < 40 ? 0 : r < 65 ? 1 : 2;
    const int n = std::max(per_block, 2) * static_cast<int>(rng_.in(2, 4));
    if (is_pb_) {
      std::vector<uint64_t> keys;
      if (mode == 1) {
        keys.assign(static_cast<size_t>(n / 2), s);
        for (uint64_t k = s + 1; k <= s + 3 && k <= hi && k != XRBT_MAX_KEY; ++k)
          keys.push_back(k);
      } else {
        const uint64_t step = rng_.in(1, 9), room = hi - s;
        for (int i = 1; i <= n; ++i) {
          const uint64_t d = mode == 0 ? step * static_cast<uint64_t>(i)
                                       : rng_.in(1, std::min<uint64_t>(room, 1 << 20));
          if (d > room || s + d == XRBT_MAX_KEY) break;
          keys.push_back(s + d);
        }
      }
      for (uint64_t k : keys) plan([this, k] { pb_insert_key(k); });
      plan([this, s] { pb_next(s); });
      if (mode == 1) plan([this, s] { pb_next(s + 1); });
      plan([this] { pb_walk(); });
      return;
    }
    // Names of keys above S (or at S): random names until enough are found.
    std::vector<std::string> names;
    for (int tries = 0; tries < 60 * n && static_cast<int>(names.size()) < n; ++tries) {
      std::string nm = random_name();
      if (static_cast<int>(nm.size()) > longest_ || dir_.count(nm)) continue;
      const uint64_t k = dir_key(nm);
      if (mode == 1 ? k == s : (k > s && k <= hi)) names.push_back(nm);
    }
    for (const std::string& nm : names) plan([this, nm] { dir_create_name(nm); });
  }

  // The whole tree against the model.
  void invariants() {
    ++counts.checks;
    if (!g_asserts.empty()) {
      fail(g_asserts.front());
      return;
    }
    std::vector<Entry> got;
    TreeMap map;
    std::string e = check_tree(h_, &got, true, &map);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    counts.events.observe(map_, map, h_.root_addr);
    map_ = std::move(map);
    if (h_.live_allocs() != 0) {
      fail("host memory not given back");
      return;
    }
    if (got.size() != size()) {
      fail("tree holds " + std::to_string(got.size()) + " records, model " +
           std::to_string(size()));
      return;
    }
    std::multiset<std::tuple<uint64_t, std::string, uint64_t>> have, want;
    for (const Entry& x : got) have.insert({x.key, x.name, id_of(x.record.data(), s_.rs)});
    if (is_pb_) {
      for (auto& [k, ids] : pb_)
        for (uint64_t id : ids) want.insert({k, "", id});
    } else {
      for (auto& [n, r] : dir_) want.insert({r.key, n, r.id});
    }
    if (have != want) {
      std::string d;
      for (auto& x : have)
        if (!want.count(x))
          d += " tree-only " + hex(std::get<0>(x)) + "/" + std::to_string(std::get<1>(x).size()) +
               "/" + std::to_string(std::get<2>(x));
      for (auto& x : want)
        if (!have.count(x))
          d += " model-only " + hex(std::get<0>(x)) + "/" + std::to_string(std::get<1>(x).size()) +
               "/" + std::to_string(std::get<2>(x));
      fail("tree and model hold different records" + d);
    }
    order_ = std::move(got);
    const uint8_t* root = h_.block(0);
    if (root && md::get_be16(root, 2) == XRBT_TYPE_NODE)
      counts.max_levels = std::max(counts.max_levels, md::get_be16(root, XRBTN_LEVEL) + 1);
  }

  static std::string hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "%" PRIx64, v);
    return t;
  }

  const Shape& s_;
  Rng rng_;
  MemHost h_;
  const bool is_pb_;
  int longest_ = 0, maxlen_ = 0;
  std::string fail_, op_;
  int step_ = 0;
  uint64_t next_id_ = 1;
  std::map<std::string, DirRec> dir_;
  std::vector<std::string> dir_names_;
  std::unordered_map<std::string, size_t> dir_index_;
  Listing listing_;
  std::vector<Resume> old_points_;
  std::map<uint64_t, std::set<uint64_t>> pb_;
  size_t pb_model_size_ = 0;
  // The tree as the last check found it: where each block stands, and the
  // records in tree order.
  TreeMap map_;
  std::vector<Entry> order_;
  model_run::Plan plan_;
};

class XrbtModel : public ::testing::TestWithParam<int> {};

TEST_P(XrbtModel, RandomOperationsMatchAnOrderedMap) {
  const Shape& s = kShapes[GetParam()];
  auto t0 = std::chrono::steady_clock::now();
  Counts all;
  const int seeds = model_run::seeds();
  g_asserts.clear();
  xrbt_assert_hook = note_assert;
  bool failed = false;
  for (int seed = 1; seed <= seeds && !failed; ++seed) {
    for (int tree = 0; tree < s.trees && !failed; ++tree) {
      Checker c(s, static_cast<uint64_t>(seed) * 7919 + static_cast<uint64_t>(tree) * 104729 +
                       fnv(s.name));
      std::string failure = c.run(model_run::steps(s.steps));
      all.add(c.counts);
      EXPECT_EQ("", failure) << s.name << ", seed " << seed << ", tree " << tree;
      failed = !failure.empty();
    }
  }
  xrbt_assert_hook = nullptr;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  using ull = unsigned long long;
  // Walks of each kind: case-insensitive lookups and listings of
  // directories, next-key lookups and walks of pb trees.
  char walks[256];
  if (s.kind == DIR)
    std::snprintf(walks, sizeof walks,
                  "%llu case-insensitive, %llu listings (%llu whole, %llu from an earlier point; "
                  "%llu calls, %llu started over)",
                  ull{all.nocase}, ull{all.listings}, ull{all.whole_listings}, ull{all.old_points},
                  ull{all.listing_calls}, ull{all.started_over});
  else
    std::snprintf(walks, sizeof walks, "%llu next-key, %llu walks", ull{all.next_keys},
                  ull{all.walks});
  char line[768];
  std::snprintf(line, sizeof line,
                "B-tree model \"%s\": %llu steps, %d seed(s) of %d tree(s), up to %d levels; "
                "%llu inserts (%llu refused), %llu removes, %llu updates, %llu lookups, %s, "
                "%llu chain walks, %llu name searches, %llu tree checks, %llu subtrees removed, "
                "%llu regrown above a short last key, %.1f s",
                s.name, ull{all.steps}, seeds, s.trees, all.max_levels, ull{all.inserts},
                ull{all.refused}, ull{all.removes}, ull{all.updates}, ull{all.lookups}, walks,
                ull{all.chain_walks}, ull{all.find_names}, ull{all.checks}, ull{all.prunes},
                ull{all.regrowths}, secs);
  const bool pb = s.kind == PB;
  model_run::report(std::string(line) + "\n  shape events: " + all.events.text(pb));
  // The sanitizer builds run shorter and only report them.
  if (s.deep && !failed && !model_run::sanitized()) {
    EXPECT_EQ("", all.events.missing(pb, s.keys != 0))
        << s.name << ": shape events never reached";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, XrbtModel,
                         ::testing::Range(0, static_cast<int>(std::size(kShapes))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string n = kShapes[i.param].name;
                           std::string out;
                           for (char ch : n)
                             if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
                           return out.substr(0, 40);
                         });

}  // namespace
