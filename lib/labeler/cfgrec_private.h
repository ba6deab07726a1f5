// Helpers shared by the configuration record's modules. Private to the
// labeler library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/base/alloc.h"

struct CfgRecord;

namespace cfgrec_detail {

// Copies at most max characters of src (null: empty) into dst and
// terminates; max must be below the destination's size.
inline void put_text(char* dst, const char* src, size_t max) {
  size_t n = src ? strnlen(src, max) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// A zeroed element through the common allocation hook, or null.
template <typename T>
T* alloc_zeroed() {
  void* p = XR_ALLOC_AT("cfgrec", sizeof(T));
  if (p) memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

template <typename T>
void release(T* p) {
  XR_FREE(p);
}

// Appends text at the end of the terminated text in buf (size bytes), cut to
// fit.
void append_text(char* buf, size_t size, const char* text);

// 0 when text, the record's configuration text (as formatted, or as read
// back from its file), reads back as rec and passes the configuration
// library's validation as the labeler loads a file (path names the file, for
// its file-system name; may be empty); W_EINVAL with the reason (the
// library's first error) in *why (when given), W_ENOMEM, or the system's
// error number of a step that failed (its text in *why).
int text_refusal(const CfgRecord* rec, const std::string& text, const char* path,
                 std::string* why);

}  // namespace cfgrec_detail
