// UTF-16/UTF-8 conversion, legality checks, case mapping and comparison.
#include "metadata/inode/utf8.h"

#include <mutex>

#include "metadata/inode/utf8_int.h"

namespace {

// Decoding adds lead and trail bytes shifted by 6 without removing their marker bits, and
// subtracting kOffsets[extra] removes them. Example: C3 A9 gives (0xC3 << 6) + 0xA9 = 0x3169, and
// 0x3169 - 0x3080 = 0xE9.
const uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                              0x03C82080u, 0xFA082080u, 0x82082080u};
// Indexed by sequence length: the lead byte of a 2-, 3- or 4-byte sequence is ORed with C0, E0 or
// F0.
const uint8_t kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// Case tables: open addressing, slot = key mod 1949, then +39 mod 1949.
struct case_tables {
  uint32_t lower[UTF8_CASE_SLOTS][2];
  uint32_t upper[UTF8_CASE_SLOTS][2];
};

// A repeated key overwrites its value rather than taking a second slot.
void table_put(uint32_t (*t)[2], uint32_t key, uint32_t value) {
  uint32_t slot = key % UTF8_CASE_SLOTS;
  while (t[slot][0] != 0 && t[slot][0] != key) slot = (slot + UTF8_CASE_PROBE) % UTF8_CASE_SLOTS;
  t[slot][0] = key;
  t[slot][1] = value;
}

// call_once fills both tables on the first use from any thread. Later callers get the same filled
// tables.
const case_tables& tables() {
  static case_tables t;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < UTF8_CASE_PAIRS; ++i) {
      table_put(t.lower, utf8_case_pairs[i][0], utf8_case_pairs[i][1]);
      table_put(t.upper, utf8_case_pairs[i][1], utf8_case_pairs[i][0]);
    }
  });
  return t;
}

// Key 0 is answered directly because 0 marks an empty slot. A key that is absent maps to itself,
// and the probe stops after one pass over every slot.
uint32_t table_get(const uint32_t (*t)[2], uint32_t key) {
  if (key == 0) return 0;
  uint32_t slot = key % UTF8_CASE_SLOTS;
  for (uint32_t i = 0; i < UTF8_CASE_SLOTS; ++i) {
    if (t[slot][0] == key) return t[slot][1];
    if (t[slot][0] == 0) return key;
    slot = (slot + UTF8_CASE_PROBE) % UTF8_CASE_SLOTS;
  }
  return key;
}

// Bytes are packed most significant first, so C3 A9 becomes 0xC3A9; keys are UTF-8 bytes read as a
// number.
uint32_t pack(const unsigned char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | s[i];
  return v;
}

// Bytes of a sequence of n bytes (1..4) that lie before a zero byte.
bool complete(const unsigned char* s, int n) {
  // The lead byte is not tested; only a zero among the following n - 1 bytes marks the sequence as
  // cut.
  for (int i = 1; i < n; ++i)
    if (s[i] == 0) return false;
  return true;
}

}  // namespace

// ASCII and continuation bytes (below 0xC0) both give 0. Leads 0xF8 and up give 4 or 5, which the
// legality check later rejects.
int utf8_trailing_bytes(unsigned char lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// With a null source_end the input ends at a zero unit, which is copied and stepped past. On an
// error, *source is left at the unit that failed, so the caller can resume there.
int utf16_to_utf8(const uint16_t** source, const uint16_t* source_end, unsigned char** target,
                  unsigned char* target_end, int flags) {
  const uint16_t* s = *source;
  unsigned char* t = *target;
  int result = UTF_OK;
  for (;;) {
    if (source_end ? s >= source_end : *s == 0) {
      if (!source_end) {
        if (t >= target_end) {
          result = UTF_TARGET_EXHAUSTED;
          break;
        }
        *t++ = 0;
        ++s;
      }
      break;
    }
    const uint16_t* start = s;
    uint32_t ch = *s++;
    bool more = source_end ? s < source_end : *s != 0;
    // In a non-strict mode, a high surrogate with no low one after it is written on its own as a
    // 3-byte sequence.
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      if (more) {
        uint32_t ch2 = *s;
        if (ch2 >= 0xDC00 && ch2 <= 0xDFFF) {
          // Example: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
          ch = ((ch - 0xD800) << 10) + (ch2 - 0xDC00) + 0x10000;
          ++s;
        } else if (flags == UTF_STRICT) {
          s = start;
          result = UTF_SOURCE_ILLEGAL;
          break;
        }
      }
    } else if (flags == UTF_STRICT && ch >= 0xDC00 && ch <= 0xDFFF) {
      s = start;
      result = UTF_SOURCE_ILLEGAL;
      break;
    }
    int bytes = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    if (target_end - t < bytes) {
      s = start;
      result = UTF_TARGET_EXHAUSTED;
      break;
    }
    // Bytes are written backwards from the last one: each trail byte takes the low 6 bits as
    // 10xxxxxx, and the lead takes what is left plus its mark.
    t += bytes;
    switch (bytes) {
      case 4: *--t = static_cast<unsigned char>((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
      case 3: *--t = static_cast<unsigned char>((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
      case 2: *--t = static_cast<unsigned char>((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
      case 1: *--t = static_cast<unsigned char>(ch | kFirstByteMark[bytes]);
    }
    t += bytes;
  }
  *source = s;
  *target = t;
  return result;
}

// Trail bytes are checked from last to first. The second byte's range depends on the lead: E0
// needs A0 or more, F0 needs 90 or more, and F4 allows at most 8F. Leads C0, C1 and anything above
// F4 are refused.
int utf8_is_legal(const unsigned char* sequence, int length) {
  if (length < 1 || length > 4) return 0;
  const unsigned char* p = sequence + length;
  unsigned char a;
  switch (length) {
    case 4:
      if ((a = *--p) < 0x80 || a > 0xBF) return 0;
      [[fallthrough]];
    case 3:
      if ((a = *--p) < 0x80 || a > 0xBF) return 0;
      [[fallthrough]];
    case 2:
      if ((a = *--p) > 0xBF) return 0;
      switch (*sequence) {
        case 0xE0: if (a < 0xA0) return 0; break;
        case 0xF0: if (a < 0x90) return 0; break;
        case 0xF4: if (a > 0x8F) return 0; break;
        default: if (a < 0x80) return 0;
      }
      [[fallthrough]];
    case 1:
      if (*sequence >= 0x80 && *sequence < 0xC2) return 0;
  }
  return *sequence > 0xF4 ? 0 : 1;
}

int utf8_is_legal_sequence(const unsigned char* sequence, const unsigned char* end) {
  int length = utf8_trailing_bytes(*sequence) + 1;
  // A sequence whose lead promises more bytes than remain before end is refused without being
  // read.
  if (length > end - sequence) return 0;
  return utf8_is_legal(sequence, length);
}

int utf8_to_utf16(const unsigned char** source, const unsigned char* source_end, uint16_t** target,
                  uint16_t* target_end, int flags) {
  const unsigned char* s = *source;
  uint16_t* t = *target;
  int result = UTF_OK;
  for (;;) {
    if (source_end ? s >= source_end : *s == 0) {
      if (!source_end) {
        if (t >= target_end) {
          result = UTF_TARGET_EXHAUSTED;
          break;
        }
        *t++ = 0;
        ++s;
      }
      break;
    }
    int extra = utf8_trailing_bytes(*s);
    // With an end pointer, the sequence must fit before it. With a zero-terminated source, no zero
    // byte may fall inside the sequence.
    if (source_end ? extra >= source_end - s : !complete(s, extra + 1)) {
      result = UTF_SOURCE_EXHAUSTED;
      break;
    }
    if (!utf8_is_legal(s, extra + 1)) {
      result = UTF_SOURCE_ILLEGAL;
      break;
    }
    const unsigned char* start = s;
    uint32_t ch = 0;
    for (int i = 0; i < extra; ++i) {
      ch += *s++;
      ch <<= 6;
    }
    ch += *s++;
    ch -= kOffsets[extra];
    if (t >= target_end) {
      s = start;
      result = UTF_TARGET_EXHAUSTED;
      break;
    }
    if (ch <= 0xFFFF) {
      if (ch >= 0xD800 && ch <= 0xDFFF && flags == UTF_STRICT) {
        s = start;
        result = UTF_SOURCE_ILLEGAL;
        break;
      }
      *t++ = static_cast<uint16_t>(ch);
    } else if (ch > 0x10FFFF) {
      if (flags == UTF_STRICT) {
        s = start;
        result = UTF_SOURCE_ILLEGAL;
        break;
      }
      *t++ = 0xFFFD;
    } else {
      // A character above U+FFFF needs two units, so a single free unit is not enough; s is reset
      // so the call can resume.
      if (target_end - t < 2) {
        s = start;
        result = UTF_TARGET_EXHAUSTED;
        break;
      }
      ch -= 0x10000;
      *t++ = static_cast<uint16_t>((ch >> 10) + 0xD800);
      *t++ = static_cast<uint16_t>((ch & 0x3FF) + 0xDC00);
    }
  }
  *source = s;
  *target = t;
  return result;
}

uint32_t utf8_packed_tolower(uint32_t packed) { return table_get(tables().lower, packed); }
uint32_t utf8_packed_toupper(uint32_t packed) { return table_get(tables().upper, packed); }

// ASCII is mapped directly. A multi-byte sequence of up to 4 bytes is looked up packed, and only
// its low n bytes of the mapped value are written back, so the text never changes length. Longer
// sequences pass unchanged.
static void map_inplace(char* text, bool lower) {
  unsigned char* s = reinterpret_cast<unsigned char*>(text);
  const auto& t = tables();
  while (*s) {
    if (*s < 0x80) {
      if (lower && *s >= 'A' && *s <= 'Z') *s = static_cast<unsigned char>(*s + 32);
      if (!lower && *s >= 'a' && *s <= 'z') *s = static_cast<unsigned char>(*s - 32);
      ++s;
      continue;
    }
    int n = utf8_trailing_bytes(*s) + 1;
    if (!complete(s, n)) break;  // a cut sequence ends the text
    if (n <= 4) {
      uint32_t key = pack(s, n);
      uint32_t v = table_get(lower ? t.lower : t.upper, key);
      if (v != key)
        for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<unsigned char>(v);
    }
    s += n;
  }
}

void utf8_tolower_inplace(char* text) { map_inplace(text, true); }
void utf8_toupper_inplace(char* text) { map_inplace(text, false); }

// n counts bytes. A pair of sequences that would cross n compares equal, and sequences of
// different lengths order by their trailing-byte counts before any case folding.
static int casecmp(const char* a, const char* b, long n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  while (n > 0) {
    unsigned char ca = *p, cb = *q;
    if (ca < 0x80 && cb < 0x80) {
      int la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
      int lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
      // Equal bytes that are both zero end the comparison as equal.
      if (la != lb || ca == 0) return la - lb;
      ++p;
      ++q;
      --n;
      continue;
    }
    int ta = utf8_trailing_bytes(ca), tb = utf8_trailing_bytes(cb);
    // Example: a two-byte sequence against a three-byte one returns -1 whatever characters they
    // hold.
    if (ta != tb) return ta - tb;
    int len = ta + 1;
    if (len > n) return 0;
    bool whole_a = complete(p, len), whole_b = complete(q, len);
    if (!whole_a || !whole_b || len > 4) {
      // A cut or over-long sequence compares byte by byte up to its end.
      for (int i = 0; i < len; ++i) {
        if (p[i] != q[i]) return p[i] > q[i] ? 1 : -1;
        if (p[i] == 0) return 0;
      }
    } else {
      uint32_t ka = utf8_packed_tolower(pack(p, len)), kb = utf8_packed_tolower(pack(q, len));
      if (ka != kb) return ka > kb ? 1 : -1;
    }
    p += len;
    q += len;
    n -= len;
  }
  return 0;
}

// The limit is large enough that, in practice, only a difference or the terminator ends the
// comparison.
int utf8_strcasecmp(const char* a, const char* b) { return casecmp(a, b, 0x7fffffffL); }
int utf8_strncasecmp(const char* a, const char* b, int n) { return casecmp(a, b, n); }
