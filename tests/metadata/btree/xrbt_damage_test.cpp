// Damage after a first check: a tree (directory, pb, or the free-inode list)
// is grown, read whole once, and then one of its blocks is changed in the
// host's storage in a way the block's own fields reveal: signature or type,
// entry count, a record's offset or length outside the block, space words
// that disagree, a hole outside the block, keys out of order, a node naming
// the root as its child. Every operation that comes to the block again must
// refuse it (error 22) or report it, and none may loop, hold a block, leak,
// read outside a block (the sanitizer builds watch that) or break an
// assertion; records in blocks it does not reach are found as before. The
// tree is put back after each trial. Damage that leaves a block consistent
// with itself is not looked for here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/freelist/fl.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/inode/inodeprint.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using model_run::Rng;
using xrbt_test::MemHost;

namespace {

enum Tree { DIR_TREE, PB_TREE, FL_TREE };

struct Shape {
  const char* name;
  Tree tree;
  uint32_t bsize, rs;
  uint32_t keys;  // distinct keys of directory or pb records (0: spread)
  int records;    // records (free numbers) put in before the trials
  int trials;     // damaged blocks per seed
};

// The free list's shape uses 4 KiB inodes: 24-byte chunks of 128 numbers.
const Shape kShapes[] = {
    {"directory, 512-byte blocks, 3 hashes", DIR_TREE, 512, 8, 3, 500, 100},
    {"directory, 2 KiB blocks, distinct hashes", DIR_TREE, 2048, 8, 0, 1500, 60},
    {"pb, 512-byte blocks, 4 keys", PB_TREE, 512, 16, 4, 700, 120},
    {"free-inode list, 512-byte blocks", FL_TREE, 512, 24, 0, 1500, 120},
};

// Damage kinds, drawn at random by damage(); KINDS is their count and sizes Counts::by_kind, and
// kDamageNames must list one name per kind in the same order.
enum Damage {
  SIG,
  TYPE,
  ENTS,
  REC_OFFSET,
  REC_LENGTH,
  ORDER,
  BRKSIZE,
  FREEBYTES,
  HOLE,
  ROOT_CHILD,
  KINDS
};
const char* const kDamageNames[] = {
    "signature",         "type",     "entry count", "record offset", "record length",
    "keys out of order", "gap size", "free bytes",  "hole outside",  "root as child"};

// Totals for one seed's Trials, summed across seeds by the test; levels keeps the deepest tree
// seen.
struct Counts {
  uint64_t trials = 0, refused = 0, ops = 0;
  int levels = 1;
  uint64_t by_kind[KINDS] = {};
};

std::vector<std::string> g_asserts;
// Assertion hook set by the test: it records the expression with its source and line, and clean()
// fails the operation on the first recorded entry.
int note_assert(const char* prefix, const char* expr, int, const char* source, int line) {
  g_asserts.push_back(std::string(prefix) + expr + " (" + source + ":" + std::to_string(line) +
                      ")");
  return 0;
}

std::string hex(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

// Runs one seed: grows a tree while keeping the records in maps, then damages one block per trial
// and checks every lookup, walk and change against those maps.
class Trials {
 public:
  // The free-inode list shape uses the pb kind of host, so pb_ is true for it as well as for the
  // pb shape.
  Trials(const Shape& s, uint64_t seed)
      : s_(s),
        rng_(seed),
        h_(s.tree == DIR_TREE ? XRBT_KIND_DIR : XRBT_KIND_PB, s.bsize, s.rs),
        pb_(s.tree != DIR_TREE) {}

  std::string run() {
    grow();
    if (!fail_.empty()) return fail_;
    const int trials = model_run::steps(s_.trials);
    for (int t = 0; t < trials && fail_.empty(); ++t) trial(t);
    return fail_;
  }

  Counts counts;

 private:
  // Keeps only the first failure, prefixed with the trial and what_, and always returns false so
  // callers can return its result.
  bool fail(const std::string& what) {
    if (fail_.empty()) fail_ = "trial " + std::to_string(trial_) + " (" + what_ + "): " + what;
    return false;
  }

  // ---------------------------------------------------------------------
  // The tree before the trials.

  uint32_t dir_key(uint64_t i) const {
    uint32_t h = static_cast<uint32_t>(i * 2654435761u);
    // With keys 0 the full 32-bit product is the hash; otherwise only keys values occur, e.g. keys
    // 3 gives 0x1000, 0xAE37 or 0x14C6E, so many names share a hash.
    return s_.keys == 0 ? h : 0x1000 + (h % s_.keys) * 0x9E37u;
  }
  std::string dir_name(uint64_t i) const {
    std::string n = "entry-" + std::to_string(i);
    // Appends i % 61 copies of one letter, e.g. i 30 gives "entry-30" followed by 30 'e's, so name
    // lengths vary between 0 and 60 extra bytes.
    n.append(i % 61, static_cast<char>('a' + i % 26));
    return n;
  }
  uint64_t pb_key(uint64_t i) const {
    // With keys 4, i 6 gives 0x10 + 2 * 0x1000 = 0x2010; with keys 0 the shift clears the top bit.
    return s_.keys == 0 ? i * 0x9E3779B97F4A7C15ull >> 1 : 0x10 + (i % s_.keys) * 0x1000;
  }
  uint64_t fl_number(uint64_t i) {
    uint64_t sg = rng_.in(0, 2);
    uint64_t idx = rng_.in(FL_BITS, 400 * FL_BITS);  // never the first chunk of group 0
    (void)i;
    // A random value 0..2 is placed at bit 55 and above, ORed over the drawn index.
    return (sg << 55) | idx;
  }

  // Inserts every record, then drops every fourth (0, 4, 8, ...), checks the whole tree, and
  // records how many levels it has.
  void grow() {
    what_ = "grow";
    for (int i = 0; i < s_.records && fail_.empty(); ++i)
      if (int e = add(static_cast<uint64_t>(i)); e != 0) fail("insert: " + std::to_string(e));
    // Remove a quarter, so that blocks have holes and some are freed.
    for (int i = 0; i < s_.records && fail_.empty(); i += 4) drop(static_cast<uint64_t>(i));
    if (fail_.empty()) {
      std::string e = xrbt_test::check_tree(h_, nullptr);
      if (!e.empty()) fail("tree check: " + e);
    }
    // Reads the block the host holds at address 0; if it is a node, its level field plus one is
    // the tree's level count.
    const uint8_t* root = h_.block(0);
    if (root && md::get_be16(root, 2) == XRBT_TYPE_NODE)
      counts.levels = md::get_be16(root, XRBTN_LEVEL) + 1;
  }

  // Adds record (or free number) i; 0 or the error.
  int add(uint64_t i) {
    int err = 0;
    if (s_.tree == FL_TREE) {
      uint64_t n = fl_number(i);
      // About 80 in 100 numbers go to the free list and the rest to the pending list.
      int l = rng_.chance(80) ? FL_LIST_FREE : FL_LIST_PENDING;
      // A number is kept in the model only when the free call returns 0.
      if (fl_free_inode(&h_.tree, h_.fh(), n, l, &err) == 0) fl_[l].insert(n);
      return 0;  // a number drawn twice is refused as already free
    }
    uint8_t rec[16] = {};
    // The record's first 8 bytes carry i big-endian; lookups compare them to tell which record
    // came back.
    md::put_be64(rec, 0, i);
    if (pb_) {
      if (xrbtree_insert(&h_.tree, h_.fh(), pb_key(i), nullptr, 0, rec, 0, &err) != 0) return err;
      // Several i can share a pb key, so each key maps to the set of its record ids.
      recs_[pb_key(i)].insert(i);
    } else {
      std::string n = dir_name(i);
      if (xrbtree_insert(&h_.tree, h_.fh(), dir_key(i), n.data(), static_cast<int>(n.size()), rec,
                         0, &err) != 0)
        return err;
      dir_[i] = n;
    }
    return 0;
  }

  void drop(uint64_t i) {
    if (s_.tree == FL_TREE) {
      // For the free list, one drop allocates the smallest number of each non-empty list and takes
      // it from the model.
      for (int l = 0; l < 2; ++l) {
        if (fl_[l].empty()) continue;
        uint64_t n = *fl_[l].begin();
        int err = 0;
        if (fl_alloc_inode(&h_.tree, h_.fh(), &n, l, &err) != 0) fail("allocate");
        fl_[l].erase(fl_[l].begin());
      }
      return;
    }
    int e = remove_record(i);
    if (e != 0) fail("remove: " + std::to_string(e));
  }

  // Looks record i up (with a cursor when remove) and removes it. 0, or the
  // lookup's error.
  int remove_record(uint64_t i) {
    uint8_t rec[16];
    int err = 0;
    xrbt_cursor_t* c = nullptr;
    int rc;
    if (pb_) {
      uint64_t k = pb_key(i);
      // The lookup returns a cursor, which xrbtree_remove then uses to remove the record that was
      // found.
      rc = xrbt_lookup(&h_.tree, h_.fh(), &k, nullptr, 0, rec, 0, &c, &err);
    } else {
      std::string n = dir_name(i);
      uint64_t k = dir_key(i);
      rc = xrbt_lookup(&h_.tree, h_.fh(), &k, n.data(), static_cast<int>(n.size()), rec, 0, &c,
                       &err);
    }
    if (rc != 0) return err;
    // With shared pb keys the record found may belong to another i; the model removes that id, not
    // i.
    uint64_t id = md::get_be64(rec, 0);
    xrbtree_remove(&c);
    if (pb_) {
      recs_[pb_key(i)].erase(id);
      if (recs_[pb_key(i)].empty()) recs_.erase(pb_key(i));
    } else {
      dir_.erase(i);
    }
    return 0;
  }

  // ---------------------------------------------------------------------
  // One trial.

  void trial(int t) {
    trial_ = t;
    ++counts.trials;
    // Snapshot of the host's blocks, the maps and the next address, restored after the damage.
    auto saved = h_.blocks;
    auto saved_dir = dir_;
    auto saved_recs = recs_;
    const uint64_t saved_next = h_.next_addr;
    // The first check: every record looked up and every walk made once, so
    // the block to be damaged has been read and found sound.
    what_ = "first check";
    // Undamaged, any lookup that fails ends the trial with a failure.
    if (!read_all(false)) return;
    if (walks()) fail("a sound tree reported damaged");
    if (!fail_.empty()) return;

    // Pick a block and a damage its own fields reveal.
    auto it = h_.blocks.begin();
    // Any block the host holds is picked, free blocks included.
    std::advance(it, static_cast<long>(rng_.in(0, h_.blocks.size() - 1)));
    const uint64_t addr = it->first;
    uint8_t* b = it->second.data();
    const uint16_t type = md::get_be16(b, 2);
    Damage d = damage(b, type);
    ++counts.by_kind[d];
    what_ = std::string(kDamageNames[d]) + " of " +
            (type == XRBT_TYPE_NODE   ? "node"
             : type == XRBT_TYPE_FREE ? "free block"
                                      : "data block") +
            " " + hex(addr) + (addr == h_.root_addr ? " (root)" : "");
    // Free blocks are not part of the tree, so damage to them need not be reported, only survived.
    const bool in_tree = type != XRBT_TYPE_FREE;
    // read_all(true) returns false when some lookup was refused with W_EINVAL.
    bool reported = !read_all(true);
    if (!fail_.empty()) return;
    reported |= walks();
    if (!fail_.empty()) return;
    changes();
    if (!fail_.empty()) return;
    // A damaged tree block that no lookup or walk refused or reported fails the trial.
    if (in_tree && !reported) fail("nothing reported the damage");
    if (reported) ++counts.refused;

    // Put the tree back.
    h_.blocks = saved;
    h_.next_addr = saved_next;
    dir_ = saved_dir;
    recs_ = saved_recs;
    // Violations and prints raised on the damaged tree are cleared so they do not fail the next
    // trial.
    h_.violations.clear();
    h_.prints.clear();
    std::string e = xrbt_test::check_tree(h_, nullptr);
    if (!e.empty()) fail("tree not put back: " + e);
  }

  // Changes b; returns what it did.
  Damage damage(uint8_t* b, uint16_t type) {
    const uint32_t bs = s_.bsize;
    // Free blocks get only signature or type damage: the other kinds read fields they do not have.
    if (type == XRBT_TYPE_FREE) {
      if (rng_.chance(50)) {
        md::put_be16(b, 0, 0x5873);
        return SIG;
      }
      md::put_be16(b, 2, 0x4D31);
      return TYPE;
    }
    const bool node = type == XRBT_TYPE_NODE;
    // Header and entry sizes depend on the kind of block: node, pb data or directory data.
    const size_t hdr = node ? XRBTN_HDR_SIZE : pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
    const size_t esz = node ? XRBTNK_SIZE : pb_ ? XRBTPBK_SIZE : XRBTDDK_SIZE;
    const int n = md::get_be16(b, 4);
    // Draws kinds until one applies to this block; kinds that do not apply break from the switch
    // and draw again, and SIG and TYPE always apply.
    for (;;) {
      Damage d = static_cast<Damage>(rng_.in(0, KINDS - 1));
      switch (d) {
        case SIG:
          // Flipping one of the 16 bits always makes the field differ from XRBT_SIG.
          md::put_be16(b, 0, static_cast<uint16_t>(XRBT_SIG ^ (1u << rng_.in(0, 15))));
          return d;
        case TYPE:
          md::put_be16(b, 2, 0x4131);
          return d;
        case ENTS:
          if (node)
            md::put_be16(b, 4, static_cast<uint16_t>(xrbt_node_max_keys(bs) + rng_.in(1, 100)));
          else
            md::put_be16(b, 4, static_cast<uint16_t>(n + rng_.in(1, 3)));
          return d;
        case REC_OFFSET:
        case REC_LENGTH: {
          if (node || n == 0) break;
          size_t e = hdr + esz * rng_.in(0, static_cast<uint64_t>(n) - 1);
          // pb: offset at entry+8 and length at entry+12; with 512-byte blocks the offset becomes
          // 504..512 and the length 1016..1024, both running past the block.
          if (pb_)
            md::put_be32(b, e + (d == REC_OFFSET ? 8 : 12),
                         static_cast<uint32_t>(bs - rng_.in(0, 8) + (d == REC_LENGTH ? bs : 0)));
          else
            md::put_be16(b, e + (d == REC_OFFSET ? 4 : 6),
                         static_cast<uint16_t>(bs - rng_.in(0, 3) + (d == REC_LENGTH ? 300 : 0)));
          return d;
        }
        case ORDER: {
          // Two entries with different keys trade keys.
          std::vector<int> at;
          // Only adjacent pairs with different keys are collected; when every key in the block is
          // the same (few hashes), another kind is drawn.
          for (int i = 0; i + 1 < n; ++i)
            if (key_at(b, node, i) != key_at(b, node, i + 1)) at.push_back(i);
          if (at.empty()) break;
          int i = at[rng_.in(0, at.size() - 1)];
          uint64_t a = key_at(b, node, i), c = key_at(b, node, i + 1);
          set_key(b, node, i, c);
          set_key(b, node, i + 1, a);
          return d;
        }
        case BRKSIZE:
          if (node) break;
          if (pb_)
            md::put_be32(b, XRBTPB_BRKSIZE, bs);
          else
            md::put_be16(b, XRBTDD_BRKSIZE, static_cast<uint16_t>(bs));
          return d;
        case FREEBYTES:
          if (node) break;
          if (pb_)
            md::put_be32(b, XRBTPB_FREEBYTES, md::get_be32(b, XRBTPB_FREEBYTES) + 16);
          else
            md::put_be16(b, XRBTDD_FREEBYTES,
                         static_cast<uint16_t>(md::get_be16(b, XRBTDD_FREEBYTES) + 8));
          return d;
        case HOLE:
          if (node) break;
          if (pb_)
            md::put_be32(b, XRBTPB_FIRSTHOLE, bs - 4);
          else
            md::put_be16(b, XRBTDD_FIRSTHOLE, static_cast<uint16_t>(bs - 2));
          return d;
        case ROOT_CHILD:
          if (!node || n == 0) break;
          // The child address, 8 bytes into a random entry, is set to 0: the damage named "root as
          // child".
          md::put_be64(b, hdr + esz * rng_.in(0, static_cast<uint64_t>(n) - 1) + 8, 0);
          return d;
        default:
          break;
      }
    }
  }
  uint64_t key_at(const uint8_t* b, bool node, int i) const {
    // For directory data blocks the hash is the key; pb data blocks and nodes carry a 64-bit key.
    if (node) return xrbt_node_key_get(b, i).key;
    return pb_ ? xrbt_pb_key_get(b, i).key : xrbt_dir_key_get(b, i).hash;
  }
  void set_key(uint8_t* b, bool node, int i, uint64_t k) const {
    size_t hdr = node ? XRBTN_HDR_SIZE : pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
    size_t esz = node ? XRBTNK_SIZE : pb_ ? XRBTPBK_SIZE : XRBTDDK_SIZE;
    // Writes at the entry's start: 64 bits for node and pb keys, 32 bits for a directory hash.
    if (node || pb_)
      md::put_be64(b, hdr + esz * static_cast<size_t>(i), k);
    else
      md::put_be32(b, hdr + esz * static_cast<size_t>(i), static_cast<uint32_t>(k));
  }

  // The host and the library after one operation: nothing held, leaked,
  // asserted or looped over.
  bool clean(const char* op) {
    // Every operation checked here counts in ops, whether or not it passes.
    ++counts.ops;
    if (!g_asserts.empty()) return fail(std::string(op) + ": " + g_asserts.front());
    if (!h_.violations.empty()) return fail(std::string(op) + ": host " + h_.violations.front());
    if (h_.live_holds() != 0) return fail(std::string(op) + ": blocks still held");
    if (h_.live_allocs() != 0) return fail(std::string(op) + ": host memory not given back");
    return true;
  }
  // Before each operation, the host's getblk budget is moved 200000 calls past those made so far,
  // so each operation starts with the same allowance.
  void budget() { h_.getblk_budget = h_.getblk_calls + 200000; }

  // Every record looked up: found as it is, or the damaged block refused.
  // Returns false when some lookup refused it (or, undamaged, failed).
  bool read_all(bool damaged) {
    bool all = true;
    if (s_.tree == FL_TREE) {
      for (int l = 0; l < 2; ++l)
        for (uint64_t n : fl_[l]) {
          int e = 0;
          budget();
          int rc = fl_is_free(&h_.tree, h_.fh(), n, l, &e);
          if (!clean("is free")) return false;
          if (rc == 0) continue;
          // A number that is not found fails the trial unless the tree is damaged and the error is
          // W_EINVAL.
          if (!damaged || e != W_EINVAL) return fail(hex(n) + " not free: " + std::to_string(e));
          all = false;
        }
      return all;
    }
    if (pb_) {
      for (auto& [k, ids] : recs_) {
        uint64_t key = k;
        uint8_t rec[16];
        int e = 0;
        budget();
        int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, nullptr, 0, rec, 0, nullptr, &e);
        if (!clean("lookup")) return false;
        // A pb lookup passes when it returns any id stored under that key.
        if (rc == 0 && ids.count(md::get_be64(rec, 0))) continue;
        // Once damaged, returning a wrong record or an error other than W_EINVAL is still a
        // failure.
        if (!damaged || rc == 0 || e != W_EINVAL)
          return fail("key " + hex(k) + ": " + std::to_string(e));
        all = false;
      }
      return all;
    }
    for (auto& [i, n] : dir_) {
      uint64_t key = dir_key(i);
      uint8_t rec[8];
      int e = 0;
      std::string name = n;
      budget();
      int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, name.data(), static_cast<int>(name.size()), rec,
                           0, nullptr, &e);
      if (!clean("lookup")) return false;
      // Directory lookups must return the record of exactly this index.
      if (rc == 0 && md::get_be64(rec, 0) == i) continue;
      if (!damaged || rc == 0 || e != W_EINVAL)
        return fail("name " + n + ": " + std::to_string(rc) + "/" + std::to_string(e));
      all = false;
    }
    return all;
  }

  // The walks: next-key (pb), the data-block chain, readdir (directory),
  // name search, the block printer, and the free list's own walks and
  // printer. True when one of them reported the damage.
  bool walks() {
    bool reported = false;
    if (pb_) {
      uint64_t key = 0;
      int e = 0;
      budget();
      // Bounded by one more step than the model holds, so a walk that does not end leaves e at 0
      // and fails below.
      for (size_t i = 0;
           i <= recs_.size() + (s_.tree == FL_TREE ? fl_[0].size() + fl_[1].size() : 0); ++i) {
        uint64_t k = key;
        std::vector<uint8_t> rec(s_.rs);
        if (xrbt_lookup(&h_.tree, h_.fh(), &k, nullptr, 0, rec.data(), XRBT_LOOKUP_NEXT, nullptr,
                        &e) != 0)
          break;
        // Each next key must be greater than the last; a repeated or smaller key means the walk
        // would loop or go back.
        if (k <= key) return fail("next-key walk goes back: " + hex(k) + " after " + hex(key));
        key = k;
      }
      if (!clean("next-key walk")) return false;
      // A walk may end only at the end (W_ENOENT) or by refusing the damage (W_EINVAL).
      if (e != W_ENOENT && e != W_EINVAL)
        return fail("next-key walk ends with " + std::to_string(e));
      reported |= e == W_EINVAL;
    }
    {
      uint64_t blk = 0;
      int e = 0;
      budget();
      // Follows the next links from block 0, at most once per host block plus one; a normal end
      // clears e so only a W_EINVAL counts as reported.
      for (size_t i = 0; i <= h_.blocks.size(); ++i) {
        uint64_t next = 0;
        uint8_t* bytes = nullptr;
        void* bp = xrbtree_get_data_block(&h_.tree, h_.fh(), &blk, &next, &bytes, &e);
        if (bp == nullptr) break;
        xrbtree_rele_data_block(&h_.tree, h_.fh(), bp);
        if (next == 0) {
          e = 0;
          break;
        }
        blk = next;
      }
      if (!clean("data-chain walk")) return false;
      reported |= e == W_EINVAL;
      std::vector<uint8_t> rec(s_.rs);
      char name[XRBT_DIR_NAME_MAX + 8];
      budget();
      // Only the name search's cleanliness is checked, not its result.
      xrbtree_find_name(&h_.tree, h_.fh(), name, rec.data(), &e);
      if (!clean("name search")) return false;
    }
    if (!pb_) {
      uint32_t key = 0;
      std::string keyname;
      budget();
      size_t calls = 0;
      // Each call resumes from the hash and name returned by the last; more than blocks + 2 calls
      // without XRBT_RD_END counts as endless.
      for (; calls <= h_.blocks.size() + 2; ++calls) {
        uint32_t next_key = 0, blockno = 0, flags = 0;
        int next_len = 0, copied = 0;
        char next_name[XRBT_DIR_NAME_MAX + 1];
        std::vector<uint8_t> buf(XRBT_READDIR_COPY);
        xrbtree_readdir(&h_.tree, h_.fh(), key, keyname.empty() ? nullptr : keyname.c_str(),
                        &next_key, &next_len, next_name, &blockno, &flags, buf.data(), &copied);
        if (flags & XRBT_RD_END) break;
        key = next_key;
        keyname.assign(next_name, static_cast<size_t>(next_len));
      }
      if (!clean("readdir")) return false;
      if (calls > h_.blocks.size() + 2) return fail("readdir does not come to an end");
    }
    FILE* out = std::fopen("/dev/null", "w");
    // The printer's output is thrown away; each mode must only leave the host clean.
    for (int mode : {XRBT_DUMP_FREE, XRBT_DUMP_DATA, XRBT_DUMP_ALL}) {
      std::vector<uint8_t> buf(4096);
      budget();
      dump_xrbtree(out, fl_read_block, 0, h_.fh(), buf.data(), reinterpret_cast<uint64_t>(&h_.tree),
                   0, s_.bsize, 0, mode);
      if (!clean("block printer")) break;
    }
    if (s_.tree == FL_TREE && fail_.empty()) {
      char* text = nullptr;
      size_t len = 0;
      // The listing is captured in memory so its text can be searched for the walk's damage
      // messages.
      FILE* f = open_memstream(&text, &len);
      budget();
      fl_print_list(f, &h_.tree, h_.fh());
      std::fclose(f);
      std::string s(text, len);
      std::free(text);
      if (!clean("free-list listing")) {
        std::fclose(out);
        return false;
      }
      reported |= s.find("FL B+Tree walk stopped") != std::string::npos ||
                  s.find("FL B+Tree damaged") != std::string::npos;
      // fl_check runs under the superblock lock, after the superblock's free count is set to the
      // model's free-list size.
      rdwrlk_wlock(&sb_lock);
      icSB->sb_FreeDinodes = fl_[0].size();
      int e = 0;
      budget();
      uint64_t sum = fl_check(&h_.tree, h_.fh(), &e);
      rdwrlk_wunlock(&sb_lock);
      // Without an error, the check's sum must equal the model's free count.
      if (clean("free-list check") && e == 0 && sum != fl_[0].size())
        fail("check sums " + std::to_string(sum) + " without an error");
      reported |= e == W_EINVAL;
    }
    std::fclose(out);
    return reported;
  }

  // Changes on the damaged tree: refused, or made without harm to the host.
  void changes() {
    int e = 0;
    // On the free list, each change only has to leave the host clean; results are not checked.
    if (s_.tree == FL_TREE) {
      uint64_t n = fl_number(0);
      budget();
      fl_free_inode(&h_.tree, h_.fh(), n, FL_LIST_FREE, &e);
      if (!clean("free")) return;
      for (int l = 0; l < 2; ++l) {
        n = 0;
        budget();
        fl_alloc_inode(&h_.tree, h_.fh(), &n, l, &e);
        if (!clean("allocate")) return;
      }
      n = fl_number(0);
      budget();
      fl_alloc_near(&h_.tree, h_.fh(), &n, &e);
      if (!clean("allocate near")) return;
      n = 0;
      budget();
      fl_next_pending(&h_.tree, h_.fh(), &n, &e);
      clean("Pending walk");
      return;
    }
    // An index beyond any grown record, e.g. 500 records in the first trial gives 501, and it
    // differs in each trial.
    uint64_t i = static_cast<uint64_t>(s_.records) + counts.trials;
    budget();
    int a = add(i);
    if (!clean("insert")) return;
    // The insert may succeed or be refused with W_EINVAL; any other error fails.
    if (a != 0 && a != W_EINVAL) fail("insert gave " + std::to_string(a));
    // Victim: the first id of the smallest pb key, or the smallest directory index.
    uint64_t victim = pb_ ? *recs_.begin()->second.begin() : dir_.begin()->first;
    budget();
    int r = remove_record(victim);
    if (!clean("remove")) return;
    // The removal may also fail with W_ENOENT when damage hides the record.
    if (r != 0 && r != W_EINVAL && r != W_ENOENT) fail("remove gave " + std::to_string(r));
  }

  const Shape& s_;
  Rng rng_;
  MemHost h_;
  // True for pb and free-list trees; then dir_ stays empty, and recs_ also stays empty for the
  // free list.
  const bool pb_;
  std::string fail_, what_;
  int trial_ = 0;
  std::map<uint64_t, std::string> dir_;
  std::map<uint64_t, std::set<uint64_t>> recs_;
  // Indexed by the list number passed to the fl_ calls; loops over 0 and 1 treat these as the two
  // lists, and walks() takes list 0 as the free list.
  std::set<uint64_t> fl_[2];
};

class XrbtDamage : public ::testing::TestWithParam<int> {
 protected:
  // Sets the geometry to 4 KiB, which the free-list shape's 24-byte, 128-number chunks rely on.
  void SetUp() override {
    sb_init();
    ASSERT_EQ(binode_set_geometry_fs(4096, 4096), 0);
  }
  void TearDown() override {
    sb_reset_for_test();
    binode_geometry_reset_for_test();
  }
};

TEST_P(XrbtDamage, SelfRevealingDamageIsRefusedOrReported) {
  const Shape& s = kShapes[GetParam()];
  auto t0 = std::chrono::steady_clock::now();
  Counts all;
  g_asserts.clear();
  xrbt_assert_hook = note_assert;
  const int seeds = model_run::seeds();
  for (int seed = 1; seed <= seeds; ++seed) {
    // Seeds differ per shape, e.g. seed 2 of shape 1 is 2 * 4099 + 1 = 8199.
    Trials t(s, static_cast<uint64_t>(seed) * 4099 + static_cast<uint64_t>(GetParam()));
    std::string failure = t.run();
    all.trials += t.counts.trials, all.refused += t.counts.refused, all.ops += t.counts.ops;
    all.levels = std::max(all.levels, t.counts.levels);
    for (int k = 0; k < KINDS; ++k) all.by_kind[k] += t.counts.by_kind[k];
    EXPECT_EQ("", failure) << s.name << ", seed " << seed;
    // Stops at the first failing seed, so the summary counts seeds up to that one.
    if (!failure.empty()) break;
  }
  // The hook is cleared before the fixture tears down, so later tests do not write into g_asserts.
  xrbt_assert_hook = nullptr;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string kinds;
  for (int k = 0; k < KINDS; ++k)
    if (all.by_kind[k])
      kinds += std::string(kinds.empty() ? "" : ", ") + kDamageNames[k] + " " +
               std::to_string(all.by_kind[k]);
  char line[768];
  std::snprintf(
      line, sizeof line,
      "B-tree damage \"%s\": %llu damaged blocks of trees of %d levels (%s), %llu refused or "
      "reported, %llu operations, %d seed(s), %.1f s",
      s.name, static_cast<unsigned long long>(all.trials), all.levels, kinds.c_str(),
      static_cast<unsigned long long>(all.refused), static_cast<unsigned long long>(all.ops), seeds,
      secs);
  // Prints one summary line per shape: trials, levels, kinds drawn, refusals, operations and time.
  model_run::report(line);
}

// One test instance per shape in kShapes, with the parameter as its index.
INSTANTIATE_TEST_SUITE_P(Shapes, XrbtDamage,
                         ::testing::Range(0, static_cast<int>(std::size(kShapes))));

}  // namespace
