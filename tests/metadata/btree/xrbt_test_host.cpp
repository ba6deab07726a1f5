// In-memory B-tree host and whole-tree checker (see xrbt_test_host.h).
#include "tests/metadata/btree/xrbt_test_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "metadata/inode/binodecnv_bytes.h"

namespace xrbt_test {

// Set by each constructor to the newest host and read by s_print, s_malloc and s_free, which get
// no host pointer; the destructor clears it only if no later host has replaced it.
MemHost* MemHost::current = nullptr;

namespace {

// The library passes the host as the file handle (fh) and a Hold as the block handle (bp).
MemHost* of(void* fh) { return static_cast<MemHost*>(fh); }
MemHost::Hold* hold(void* bp) { return static_cast<MemHost::Hold*>(bp); }

void* s_addblk(void* fh, uint64_t* blockno, int* error) { return of(fh)->addblk(blockno, error); }
// Fills a table slot with a callback that always returns null.
void* s_unused() { return nullptr; }
void* s_getblk(void* fh, uint64_t blockno, int* error) { return of(fh)->getblk(blockno, error, false); }
void* s_getblk_excl(void* fh, uint64_t blockno, int* error) {
  return of(fh)->getblk(blockno, error, true);
}
// The buffer is the hold's private copy, so edits reach blocks only when the hold is released with
// write-back.
uint8_t* s_getbuff(void* bp, int* error) {
  *error = 0;
  return hold(bp)->copy.data();
}
// getpb_calls is incremented before the test, so fail_getpb_at counts from 1, and 0 turns the
// fault off; the second argument is ignored and the hold's own address is returned.
uint64_t s_getpb(void* bp, uint64_t, int* error) {
  MemHost* h = hold(bp)->host;
  ++h->getpb_calls;
  if (h->fail_getpb_at != 0 && h->getpb_calls == h->fail_getpb_at) {
    *error = h->fail_error;
    return 0;
  }
  *error = 0;
  return hold(bp)->addr;
}
// rele and putblk share release and differ only in whether the copy is written back.
int s_rele(void* bp, int* error) { return hold(bp)->host->release(hold(bp), false, error); }
int s_putblk(void* bp, int* error) { return hold(bp)->host->release(hold(bp), true, error); }
void s_print(int level, const char* text) {
  if (MemHost::current) MemHost::current->prints.emplace_back(level, text);
}
std::atomic<uint64_t>* s_checkword(void* bp) { return hold(bp)->word; }
// live_allocs_ counts allocations minus non-null frees, and only while a current host exists.
void* s_malloc(size_t n) {
  if (MemHost::current) MemHost::current->live_allocs_++;
  return std::malloc(n);
}
void s_free(void* p, size_t) {
  if (MemHost::current && p) MemHost::current->live_allocs_--;
  std::free(p);
}

}  // namespace

// The ops table is positional: s_rele, s_putblk and s_malloc each fill two slots. The constructor
// also makes this host current.
MemHost::MemHost(uint32_t kind, uint32_t bsize, uint32_t record_size) {
  ops_ = {s_addblk, s_unused, s_getblk, s_getbuff, s_getpb, s_rele, s_putblk, s_getblk_excl,
          s_rele, s_putblk, s_print, s_malloc, s_malloc, s_free, s_checkword};
  tree = {kind, bsize, 0, record_size, &ops_};
  current = this;
}

// Deletes any holds never released, so the copies they carry are dropped.
MemHost::~MemHost() {
  for (Hold* h : holds_) delete h;
  if (current == this) current = nullptr;
}

// The check word is reset to zero whenever the stored bytes differ from the last snapshot, so a
// change not made through a library write-back voids its stamp. With verify_stamps set, a nonzero
// word on a block that fails xrbt_block_check is recorded as a violation.
std::atomic<uint64_t>* MemHost::vouch_for(uint64_t addr) {
  Vouch& v = vouch_[addr];
  const std::vector<uint8_t>& now = blocks[addr];
  if (v.seen != now) {
    v.word.store(0);
    v.seen = now;
  }
  if (verify_stamps && v.word.load() != 0) {
    int why = xrbt_block_check(now.data(), tree.bsize, tree.record_size);
    if (why != XRBT_BLK_OK)
      violations.push_back("block 0x" + std::to_string(addr) +
                           " vouched for by its check word fails the check (reason " +
                           std::to_string(why) + ")");
  }
  return &v.word;
}

// Unlike vouch_for this lookup creates nothing and gives null for an address never fetched.
std::atomic<uint64_t>* MemHost::check_word(uint64_t addr) {
  auto it = vouch_.find(addr);
  return it == vouch_.end() ? nullptr : &it->second.word;
}

// Block number 0 names the root, so a tree without a root (root_addr 0) gives null.
uint8_t* MemHost::block(uint64_t blockno) {
  uint64_t addr = blockno == 0 ? root_addr : blockno;
  auto it = blocks.find(addr);
  return it == blocks.end() || addr == 0 ? nullptr : it->second.data();
}

// Once calls pass getblk_budget every call fails with error 5, but the violation is logged only
// once: with budget 10, call 11 logs and calls 12 onward just fail. fail_getblk_at injects
// fail_error on exactly one call.
void* MemHost::getblk(uint64_t blockno, int* error, bool excl) {
  ++getblk_calls;
  if (getblk_budget != 0 && getblk_calls > getblk_budget) {
    if (getblk_calls == getblk_budget + 1) violations.push_back("walk does not end");
    *error = 5;
    return nullptr;
  }
  if (fail_getblk_at != 0 && getblk_calls == fail_getblk_at) {
    *error = fail_error;
    return nullptr;
  }
  uint64_t addr = blockno == 0 ? root_addr : blockno;
  auto it = blocks.find(addr);
  if (addr == 0 || it == blocks.end()) {
    *error = blockno == 0 ? 2 : 5;
    return nullptr;
  }
  // Two holds on one address clash when either is exclusive; two shared holds are allowed.
  for (Hold* o : holds_)
    if (o->addr == addr && (excl || o->excl))
      violations.push_back("block 0x" + std::to_string(addr) + " held twice");
  *error = 0;
  // The hold takes a snapshot of the block's bytes, which release later compares or writes back.
  Hold* h = new Hold{this, addr, excl, it->second};
  h->word = vouch_for(addr);
  holds_.insert(h);
  return h;
}

void* MemHost::addblk(uint64_t* blockno, int* error) {
  ++addblk_calls;
  if (fail_addblk_at != 0 && addblk_calls == fail_addblk_at) {
    *error = fail_error;
    return nullptr;
  }
  // Addresses are handed out in sequence; the first block added becomes the root and is reported
  // as block number 0, matching getblk's mapping.
  uint64_t addr = next_addr++;
  blocks[addr] = std::vector<uint8_t>(tree.bsize, 0xA5);  // never zero by chance
  if (root_addr == 0) {
    root_addr = addr;
    *blockno = 0;
  } else {
    *blockno = addr;
  }
  *error = 0;
  // The hold is exclusive and marked fresh, which spares it the changed-but-not-written check on a
  // plain release.
  Hold* h = new Hold{this, addr, true, blocks[addr], true};
  h->word = vouch_for(addr);
  holds_.insert(h);
  return h;
}

// Releasing a hold not in holds_ is logged and fails with error 22 without touching any block.
int MemHost::release(Hold* h, bool write, int* error) {
  if (holds_.erase(h) == 0) {
    violations.push_back("release of a block not held");
    *error = 22;
    return -1;
  }
  int result = 0;
  *error = 0;
  if (write) {
    ++putblk_calls;
    // An injected write failure leaves the stored block unchanged, but the hold is still freed
    // below.
    if (fail_putblk_at != 0 && putblk_calls == fail_putblk_at) {
      *error = fail_error;
      result = -1;
    } else {
      if (!h->excl) violations.push_back("write-back under a shared hold");
      blocks[h->addr] = h->copy;
      // The library's own change: its check word stands.
      vouch_[h->addr].seen = h->copy;
    }
  } else if (!h->fresh && blocks[h->addr] != h->copy) {
    violations.push_back("block 0x" + std::to_string(h->addr) + " changed but not written back");
  }
  delete h;
  return result;
}

// ---------------------------------------------------------------------------

namespace {

using md::get_be16;
using md::get_be32;
using md::get_be64;

// Walks the tree depth first, collecting records in key order into out and each block's placement
// into map. records counts data records seen so far, giving each block its [first, end) record
// range.
struct Walker {
  MemHost& h;
  std::vector<Entry>* out;
  TreeMap* map;
  std::set<uint64_t> tree_blocks;  // non-root addresses in the tree
  std::vector<uint64_t> data_in_order;
  int data_depth = -1;
  size_t records = 0;
  std::string err;
  const uint32_t bs, rs;
  const bool pb;

  Walker(MemHost& host, std::vector<Entry>* o, TreeMap* m)
      : h(host), out(o), map(m), bs(host.tree.bsize), rs(host.tree.record_size),
        pb(host.tree.kind == XRBT_KIND_PB) {}

  // Keeps only the first failure message and returns false so callers can return its result
  // directly.
  bool fail(const std::string& s) {
    if (err.empty()) err = s;
    return false;
  }

  // Directory keys are compared against bounds on their low 32 bits only: 0x100000005 compares as
  // 5.
  uint64_t keymask(uint64_t k) const { return pb ? k : (k & 0xffffffffull); }
  static std::string hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
  }

  // Walk the subtree of addr, placed as at says; its keys must lie in
  // [at.lo, at.hi].
  bool walk(uint64_t addr, Placed at) {
    const uint64_t lo = at.lo, hi = at.hi;
    const bool is_root = at.parent == 0;
    // The root is never put in tree_blocks, so a link back to it escapes the twice check; this
    // depth limit ends such a loop.
    if (at.depth > XRBT_MAX_LEVELS) return fail("too deep");
    auto it = h.blocks.find(addr);
    if (it == h.blocks.end()) return fail("missing block " + std::to_string(addr));
    const uint8_t* b = it->second.data();
    if (!is_root && !tree_blocks.insert(addr).second) return fail("block in tree twice");
    int why = xrbt_block_check(b, bs, rs);
    if (why != XRBT_BLK_OK) return fail("block check " + std::to_string(why) + " at " + hex(addr));
    // at.first and at.end bracket the record indexes that this subtree yields.
    at.first = records;
    uint16_t type = get_be16(b, 2);
    if (type == XRBT_TYPE_NODE) {
      int n = get_be16(b, XRBTN_ENTS);
      if (n == 0 && !is_root) return fail("empty non-root node");
      at.node = true;
      if (n > 0) at.last_key = xrbt_node_key_get(b, n - 1).key;
      for (int i = 0; i < n; ++i) {
        xrbt_node_key_t k = xrbt_node_key_get(b, i);
        if (i > 0 && k.key < xrbt_node_key_get(b, i - 1).key)
          return fail("keys of node " + hex(addr) + " out of order at entry " + std::to_string(i));
        // Every key but the last must be within the node's bound; the last key is checked only at
        // the root, where it must be XRBT_MAX_KEY.
        if (i < n - 1 && k.key > hi)
          return fail("key " + hex(k.key) + " of node " + hex(addr) + " above its bound " +
                      hex(hi));
        Placed c;
        c.parent = addr;
        c.index = i;
        c.last = i == n - 1;
        c.depth = at.depth + 1;
        // Child i spans from key i-1 to key i, both ends inclusive, and the first child inherits
        // lo: keys 10, 20, MAX under [0, MAX] give children [0,10], [10,20] and [20,MAX].
        c.lo = i == 0 ? lo : xrbt_node_key_get(b, i - 1).key;
        // The last child holds the records up to the node's bound.
        c.hi = c.last ? hi : k.key;
        at.children.push_back(k.blockno);
        if (!walk(k.blockno, c)) return false;
      }
      if (is_root && n > 0 && at.last_key != XRBT_MAX_KEY) return fail("root's last key not MAX");
      at.end = records;
      // Stored after the loop so the entry's children list is complete.
      if (map) (*map)[addr] = std::move(at);
      return true;
    }
    if (type != (pb ? XRBT_TYPE_PB : XRBT_TYPE_DIR)) return fail("wrong block type in tree");
    // The first data block reached fixes the depth every other data block must share.
    if (data_depth == -1) data_depth = at.depth;
    if (at.depth != data_depth) return fail("data blocks at different depths");
    // A root that is itself a data block belongs to no data chain, so it is left out.
    if (!is_root) data_in_order.push_back(addr);
    int n = get_be16(b, 4);
    uint64_t prev = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t key;
      uint32_t off, len;
      if (pb) {
        xrbt_pb_key_t k = xrbt_pb_key_get(b, i);
        key = k.key, off = k.offs, len = k.len;
      } else {
        xrbt_dir_key_t k = xrbt_dir_key_get(b, i);
        key = k.hash, off = k.base, len = k.len;
      }
      // Keys must not decrease; equal neighbours pass.
      if (i > 0 && key < prev) return fail("data keys out of order");
      if (keymask(key) < keymask(lo) || keymask(key) > keymask(hi))
        return fail("data key " + hex(key) + " of block " + hex(addr) +
                    " outside its parent's bounds [" + hex(lo) + ", " + hex(hi) + "]");
      prev = key;
      ++records;
      if (out) {
        // The record is rs bytes at the entry's offset; in a directory block the name follows it
        // and takes the remaining len - rs bytes.
        Entry e{key, std::vector<uint8_t>(b + off, b + off + rs), {}};
        if (!pb) e.name.assign(reinterpret_cast<const char*>(b + off + rs), len - rs);
        out->push_back(std::move(e));
      }
    }
    at.end = records;
    if (map) (*map)[addr] = std::move(at);
    return true;
  }
};

}  // namespace

// Returns an empty string when the tree passes, otherwise the first problem found. Holds and host
// violations are checked before the walk, and the chain checks run only when the root is a node.
std::string check_tree(MemHost& h, std::vector<Entry>* records, bool strict, TreeMap* map) {
  if (records) records->clear();
  if (map) map->clear();
  if (h.live_holds() != 0) return "blocks still held";
  if (!h.violations.empty()) return "host violation: " + h.violations.front();
  if (h.root_addr == 0) return "";
  Walker w(h, records, map);
  if (!w.walk(h.root_addr, Placed{})) return w.err;
  const uint8_t* r = h.blocks[h.root_addr].data();
  if (get_be16(r, 2) != XRBT_TYPE_NODE) return "";
  const bool pb = w.pb;
  // Data-block chain: exactly the tree's data blocks, back links agree.
  std::set<uint64_t> chain;
  // The data chain is followed forward from the root's head, with 64-bit links in PB blocks and
  // 32-bit links in directory blocks.
  uint64_t prev = 0, cur = get_be64(r, XRBTN_DATA);
  while (cur != 0) {
    if (!chain.insert(cur).second) return "data chain loops";
    auto it = h.blocks.find(cur);
    if (it == h.blocks.end()) return "data chain names a missing block";
    const uint8_t* b = it->second.data();
    uint64_t p = pb ? get_be64(b, XRBTPB_DATA_PREV) : get_be32(b, XRBTDD_DATA_PREV);
    if (p != prev) return "data chain back link wrong";
    prev = cur;
    cur = pb ? get_be64(b, XRBTPB_DATA_NEXT) : get_be32(b, XRBTDD_DATA_NEXT);
  }
  if (prev != get_be64(r, XRBTN_DATA_TAIL)) return "data chain tail wrong";
  std::set<uint64_t> data(w.data_in_order.begin(), w.data_in_order.end());
  if (chain != data) return "data chain differs from the tree's data blocks";
  // Free list: free blocks outside the tree.
  std::set<uint64_t> freed;
  // Each free-list block must be typed free and absent from the tree.
  for (uint64_t f = get_be64(r, XRBTN_FREE); f != 0;) {
    if (!freed.insert(f).second) return "free list loops";
    auto it = h.blocks.find(f);
    if (it == h.blocks.end()) return "free list names a missing block";
    if (get_be16(it->second.data(), 2) != XRBT_TYPE_FREE) return "free list names a used block";
    if (w.tree_blocks.count(f)) return "free block in the tree";
    f = get_be64(it->second.data(), XRBTFB_FREE_NEXT);
  }
  // All-blocks chain: every block but the root exactly once.
  std::set<uint64_t> all;
  // Every block, the root included, keeps its all-blocks link at offset 8.
  for (uint64_t a = get_be64(r, 8); a != 0;) {
    if (!all.insert(a).second) return "all-blocks chain loops";
    auto it = h.blocks.find(a);
    if (it == h.blocks.end()) return "all-blocks chain names a missing block";
    a = get_be64(it->second.data(), 8);
  }
  // Strict mode also needs every non-root block to be on the all-blocks chain and to be either in
  // the tree or free.
  if (strict) {
    std::set<uint64_t> expect;
    for (auto& [addr, bytes] : h.blocks)
      if (addr != h.root_addr) expect.insert(addr);
    if (all != expect) return "all-blocks chain does not hold every block";
    std::set<uint64_t> used = w.tree_blocks;
    used.insert(freed.begin(), freed.end());
    if (used != expect) return "a block is neither in the tree nor free";
  }
  return "";
}

}  // namespace xrbt_test
