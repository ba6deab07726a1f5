// Shape events of a B-tree between two whole-tree checks (see tree_events.h).
#include "tests/metadata/btree/tree_events.h"

#include <utility>

namespace xrbt_test {

namespace {

// Whether addr stood in the tree of map as the same kind of block.
bool had(const TreeMap& map, uint64_t addr, bool node) {
  auto it = map.find(addr);
  return it != map.end() && it->second.node == node;
}

struct Named {
  const char* name;
  uint64_t TreeEvents::*count;
  bool next_key;
};
const Named kNamed[] = {
    {"data splits", &TreeEvents::data_splits, false},
    {"node splits", &TreeEvents::node_splits, false},
    {"last-child splits", &TreeEvents::last_splits, false},
    {"of them under a short last key", &TreeEvents::short_splits, false},
    {"last entries removed", &TreeEvents::last_removed, false},
    {"short last keys made", &TreeEvents::short_made, false},
    {"root emptied", &TreeEvents::root_emptied, false},
    {"root regrown", &TreeEvents::root_regrown, false},
    {"next keys from another child", &TreeEvents::next_across, true},
    {"from a last child past its key", &TreeEvents::next_past_key, true},
};

}  // namespace

void TreeEvents::observe(const TreeMap& before, const TreeMap& after, uint64_t root) {
  auto rb = before.find(root), ra = after.find(root);
  if (rb == before.end() || ra == after.end()) return;
  const Placed& b = rb->second;
  const Placed& a = ra->second;
  if (a.node && !a.children.empty()) {
    bool all_new = true;
    for (uint64_t c : a.children) all_new = all_new && !before.count(c);
    if (b.node && b.children.empty()) {
      ++root_regrown;
    } else if (all_new) {
      // The root's contents moved into a new block that split at once.
      if (b.node)
        ++node_splits;
      else
        ++data_splits;
    }
  }
  if (b.node && !b.children.empty() && a.node && a.children.empty()) ++root_emptied;
  // A split leaves its new lower half directly before the block it split.
  for (const auto& [addr, p] : after) {
    if (!p.node) continue;
    for (size_t i = 0; i + 1 < p.children.size(); ++i) {
      const uint64_t lower = p.children[i], upper = p.children[i + 1];
      const bool node = after.at(upper).node;
      if (before.count(lower) || !had(before, upper, node)) continue;
      ++(node ? node_splits : data_splits);
      const Placed& was = before.at(upper);
      if (!was.last) continue;
      ++last_splits;
      if (before.at(was.parent).short_key()) ++short_splits;
    }
  }
  // A freed block that was its parent's last entry, the parent kept.
  for (const auto& [addr, p] : before) {
    if (addr == root || had(after, addr, p.node) || !p.last) continue;
    auto pa = after.find(p.parent);
    if (pa == after.end() || pa->second.children.empty()) continue;
    ++last_removed;
    auto la = after.find(pa->second.children.back());
    if (la != after.end() && la->second.short_key()) ++short_made;
  }
}

void TreeEvents::next_key(const TreeMap& map, const std::vector<Entry>& records, uint64_t root,
                          uint64_t start, uint64_t key) {
  // Where the search went first: in each node the first child whose key is
  // at least the start, else the last.
  uint64_t at = root;
  for (auto it = map.find(at); it != map.end() && it->second.node;) {
    const std::vector<uint64_t>& c = it->second.children;
    if (c.empty()) return;
    size_t i = 0;
    while (i + 1 < c.size() && map.at(c[i]).hi < start) ++i;
    at = c[i];
    it = map.find(at);
  }
  // Where the answer is: the data block of the first record of that key.
  size_t first = records.size();
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].key == key) {
      first = i;
      break;
    }
  for (const auto& [addr, p] : map) {
    if (p.node || first < p.first || first >= p.end) continue;
    if (addr == at) return;
    ++next_across;
    if (p.last && map.at(p.parent).last_key <= start) ++next_past_key;
    return;
  }
}

void TreeEvents::add(const TreeEvents& o) {
  for (const Named& n : kNamed) this->*n.count += o.*n.count;
}

std::string TreeEvents::text(bool next_keys) const {
  std::string s;
  for (const Named& n : kNamed) {
    if (n.next_key && !next_keys) continue;
    if (!s.empty()) s += ", ";
    s += n.name + std::string(" ") + std::to_string(this->*n.count);
  }
  return s;
}

std::string TreeEvents::missing(bool next_keys, bool equal_keys) const {
  std::string s;
  for (const Named& n : kNamed) {
    if (this->*n.count != 0 || (n.next_key && !next_keys)) continue;
    if (n.count == &TreeEvents::next_past_key && !equal_keys) continue;
    if (!s.empty()) s += ", ";
    s += n.name;
  }
  return s;
}

uint64_t prune_target(const TreeMap& map, uint64_t root, bool inner, uint64_t pick) {
  auto r = map.find(root);
  if (r == map.end() || !r->second.node || r->second.children.size() < 2) return 0;
  std::vector<uint64_t> nodes;
  for (const auto& [addr, p] : map)
    if (p.node && p.children.size() >= 2 && map.at(p.children.back()).node)
      nodes.push_back(addr);
  if (!inner || nodes.empty()) return r->second.children.back();
  return map.at(nodes[pick % nodes.size()]).children.back();
}

}  // namespace xrbt_test
