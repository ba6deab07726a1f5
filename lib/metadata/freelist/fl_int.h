// Private helpers of the free-inode list: assertions and allocations under
// the list's source name "fl", and the walk over the chunks in key order.
#pragma once

#include <cstdint>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/btree/xrbt.h"

#define FL_ASSERT_TEXT(expr, text) \
  ((expr) ? (void)0 : (void)assert_fail("ASSERT failed ", (text), 1, "fl", __LINE__))
#define FL_ALLOC(size) xr_alloc(8, (size), "fl", __LINE__)
#define FL_FREE(p) xr_free((p), "fl", __LINE__)

// The key of the first chunk of stripe group 0 in the Free list: 2, or 0
// when a file-system block holds one or two inodes (fl_chunk_key). Key 0 is
// a chunk in those geometries only.
uint64_t fl_first_key();

// A lookup from the start of the list (include_first) or of the first key
// above `from`: a next-key lookup finds only keys above the one it starts
// at, so a walk from the start looks the first chunk's key up exactly first
// when that key is 0. With a cursor the chunk stays held. 0 with the key
// found in *key and the chunk in rec; -1 with *error (2 at the end of the
// list).
int fl_lookup_next(const xrbt_tree_t* tree, void* fh, uint64_t from, bool include_first,
                   uint64_t* key, void* rec, xrbt_cursor_t** cursor, int* error);
