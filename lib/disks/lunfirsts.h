// The first path of each LUN among paths met one after another: a map keyed
// on the path's identity (dvhinfo.h: LunIdentity) to the first path entered
// with it. A lookup hashes nothing and builds no text, so grouping n paths
// costs n lookups, not a comparison of every path with every other.
//
// Paths whose serial identifies nothing (disk_serial_identifies) are never
// entered nor found: no two of them are one LUN. The identities entered
// point into the caller's records, which must outlive the map and keep
// their texts. Not thread-safe.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "disks/dvhinfo.h"

template <typename Path>
class LunFirsts {
 public:
  // The first path entered with id's identity, or null.
  Path* find(const LunIdentity& id) const {
    if (!id.identifies) return nullptr;
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  // Enters path under id unless a path of its LUN is there already. May
  // throw std::bad_alloc.
  void enter(const LunIdentity& id, Path* path) {
    if (id.identifies) map_.try_emplace(id, path);
  }

 private:
  struct Hash {
    size_t operator()(const LunIdentity& id) const { return static_cast<size_t>(id.hash); }
  };
  struct Equal {
    bool operator()(const LunIdentity& a, const LunIdentity& b) const {
      return lun_identity_texts_equal(a, b);
    }
  };
  std::unordered_map<LunIdentity, Path*, Hash, Equal> map_;
};
