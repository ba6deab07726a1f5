// An in-memory B-tree host for the tests and the fuzz target: blocks live in
// a map keyed by address; every hold gets a private copy that putblk writes
// back and rele discards, so a change the library forgets to write back is
// lost (and noticed). Exclusive holds of a block already held, holds left at
// the end, and changes under a hold that is then released without write-back
// are recorded as violations. Faults can be injected per host call.
//
// The storage plays the device and a cache over it at once: each stored
// block has the check word of the host slot checkword, which the host clears
// whenever the block's bytes are found changed since it last handed them out
// or took them back from putblk (a test that writes the storage directly
// changes the block "on the device"). With verify_stamps set, a block whose
// word carries the library's stamp is checked again by the host at every
// fetch, and a stamp on a block that fails the check is a violation: the
// library's own changes must keep every block it vouched for sound.
//
// One host per tree; the host whose print/malloc slots are used is the
// thread's current one (MemHost::current). Not thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata/btree/xrbt.h"

namespace xrbt_test {

class MemHost {
 public:
  MemHost(uint32_t kind, uint32_t bsize, uint32_t record_size);
  ~MemHost();

  xrbt_tree_t tree{};
  void* fh() { return this; }

  // Storage: real address -> bytes. The root's address is root_addr (0 while
  // the tree has no root).
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  uint64_t root_addr = 0;
  uint64_t next_addr = 0x100;

  // Faults: the n-th call (1-based) of a slot fails with the given error; 0 off.
  int fail_getblk_at = 0, fail_addblk_at = 0, fail_putblk_at = 0, fail_getpb_at = 0;
  int fail_error = 5;
  int getblk_calls = 0, addblk_calls = 0, putblk_calls = 0, getpb_calls = 0;
  // A walk that would not end: once getblk_calls passes this count (0 = no
  // limit) every fetch fails with error 5 and a violation is recorded, so a
  // looping operation returns instead of hanging the test.
  int getblk_budget = 0;
  // See the file comment; off where a test counts the library's checks.
  bool verify_stamps = true;
  // The check word of a stored block (null when there is none).
  std::atomic<uint64_t>* check_word(uint64_t addr);

  // Recorded problems and printed lines.
  std::vector<std::string> violations;
  std::vector<std::pair<int, std::string>> prints;
  int live_holds() const { return static_cast<int>(holds_.size()); }
  long live_allocs() const { return live_allocs_; }

  // Bytes of the block at a tree number (0 = root); null when absent.
  uint8_t* block(uint64_t blockno);

  static MemHost* current;

  // Host slot implementations.
  struct Hold {
    MemHost* host;
    uint64_t addr;
    bool excl;
    std::vector<uint8_t> copy;
    bool fresh = false;  // from addblk: dropping its bytes loses nothing
    std::atomic<uint64_t>* word = nullptr;
  };
  void* getblk(uint64_t blockno, int* error, bool excl);
  void* addblk(uint64_t* blockno, int* error);
  int release(Hold* h, bool write, int* error);
  long live_allocs_ = 0;

 private:
  // A stored block's check word and the bytes it speaks for: those the host
  // last handed out or took back.
  struct Vouch {
    std::atomic<uint64_t> word{0};
    std::vector<uint8_t> seen;
  };
  // The block's check word, cleared when its stored bytes are not those seen.
  std::atomic<uint64_t>* vouch_for(uint64_t addr);
  std::set<Hold*> holds_;
  std::map<uint64_t, Vouch> vouch_;
  xrbt_host_ops_t ops_{};
};

// Whole-tree check straight from the host's storage. Returns an empty text
// when every invariant holds, else the first problem found. records receives
// the entries in tree order: key and record bytes (directory names appended
// after the record).
//
// The bounds the check holds every block to: a node's keys are in order and
// none above the node's bound; a child's records lie between the key before
// its entry and its own key, but a node's last child takes the node's bound
// (the parent's key for the node, MAX for the root) whatever the node's own
// last key says, as removals leave nodes whose last key is below their bound.
struct Entry {
  uint64_t key;
  std::vector<uint8_t> record;
  std::string name;
};

// Where a block stands in the tree, as the check found it.
struct Placed {
  uint64_t parent = 0;  // 0 for the root
  int index = -1;       // its entry in the parent
  bool last = false;    // the parent's last entry
  bool node = false;
  int depth = 0;
  uint64_t lo = 0, hi = XRBT_MAX_KEY;  // its bounds
  uint64_t last_key = 0;               // a node's own last key
  std::vector<uint64_t> children;      // a node's children in order
  size_t first = 0, end = 0;           // its records: [first, end) in tree order
  // A node whose last key is below its bound: its last child holds larger
  // records than the key says.
  bool short_key() const { return node && !children.empty() && last_key < hi; }
};
// Every block of the tree by address (the root under its own address).
using TreeMap = std::map<uint64_t, Placed>;

std::string check_tree(MemHost& h, std::vector<Entry>* records, bool strict_accounting = true,
                       TreeMap* map = nullptr);

}  // namespace xrbt_test
