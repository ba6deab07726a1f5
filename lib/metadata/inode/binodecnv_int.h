// Private helpers of the inode codec, accessors and printers: bounded lookups
// in a container block's header and TOC.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 good, 1 empty, -1 bad markers of a 512-byte slot.
int md_validate_512(const uint8_t* b);

// The binode header and TOC of a container block of size bytes, when both lie
// inside it; hdr_off is mc_hdr_dwsize x 8.
struct md_toc_view {
  size_t hdr_off;
  size_t toc_off;
  uint32_t ntoc;
};
bool md_toc_view_of(const uint8_t* b, size_t size, md_toc_view* out);

// A segment found through the TOC: its TOC entry and its bytes, both inside
// the block.
struct md_segment {
  size_t toc_entry;  // byte offset of the TOC entry
  size_t off;        // byte offset of the segment
  size_t size;       // toc_dwsize x 8
  uint8_t spec;      // toc_segspec
};
// The first TOC entry with tag whose segment lies inside the block and is at
// least min_size bytes long (and no shorter than its toc_dwsize).
bool md_find_segment(const uint8_t* b, size_t size, uint16_t tag, size_t min_size,
                     md_segment* out);

// Broken invariant of the inode codec, reported under the codec's source name.
#define BINODE_ASSERT(expr)                                                      \
  ((expr) ? (void)0 : (void)assert_fail("ASSERT failed ", #expr, 1, "binodecnv", __LINE__))
