// What the changes to a B-tree did to its shape, read by comparing the tree
// before and after each operation (TreeMap, xrbt_test_host.h), and which
// next-key lookups had to go on from child to child. The model checkers count
// these events, print them, and hold their deep shapes to reaching each one,
// so that a workload that stops reaching a shape is noticed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/metadata/btree/xrbt_test_host.h"

namespace xrbt_test {

struct TreeEvents {
  uint64_t data_splits = 0;     // a data block split (its lower half is new)
  uint64_t node_splits = 0;     // a node split, root included
  uint64_t last_splits = 0;     // a node's last child split
  uint64_t short_splits = 0;    //   ... under a node whose last key was below its bound
  uint64_t last_removed = 0;    // a parent's last entry removed, the parent kept
  uint64_t short_made = 0;      //   ... leaving a node whose last key is below its bound
  uint64_t root_emptied = 0;    // the root node lost its last entry
  uint64_t root_regrown = 0;    // a keyless root node took records again
  uint64_t next_across = 0;     // a next-key lookup answered from another child
  uint64_t next_past_key = 0;   //   ... from a last child whose key is not above the start

  // The tree went from before to after in one operation (maps of the same
  // host; root is its root's address).
  void observe(const TreeMap& before, const TreeMap& after, uint64_t root);
  // A next-key lookup from start found key in the tree of map and records
  // (records in tree order, as check_tree gives them).
  void next_key(const TreeMap& map, const std::vector<Entry>& records, uint64_t root,
                uint64_t start, uint64_t key);
  void add(const TreeEvents& o);
  // "data splits 12, node splits 3, ..." for the summary line.
  std::string text(bool next_keys) const;
  // The events not reached, "" when every one was: next-key events only when
  // asked for, a next-key answer from a last child past its key only in trees
  // with equal keys (only they make a node end in children of one key).
  std::string missing(bool next_keys, bool equal_keys) const;
};

// The block whose whole subtree a checker removes to reach the shapes above:
// the root's last child, or (with inner, when there is one) the last child of
// the node chosen by pick among those whose last child is a node, so that
// the removal leaves a node whose last key is below its bound. 0 when the
// root has fewer than two children.
uint64_t prune_target(const TreeMap& map, uint64_t root, bool inner, uint64_t pick);

}  // namespace xrbt_test
