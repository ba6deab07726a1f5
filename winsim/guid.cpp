// GUID generation and conversions; see guid.h.
#include "winsim/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "winsim/bytes.h"
#include "winsim/errors.h"
#include "winsim/status.h"

LONG CoCreateGuid(GUID* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = GUID{};
  uint8_t raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called again until all 16 are filled.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error is turned into its Win32 number.
      if (errno == EINTR) continue;
      return winsim::win32_from_errno(errno);
    }
    got += static_cast<size_t>(n);
  }
  // Version 4 (random) in the high nibble of Data3, RFC 4122 variant in Data4[0].
  raw[7] = static_cast<uint8_t>((raw[7] & 0x0F) | 0x40);
  // raw[7] is the high byte of Data3 in the little-endian layout, so Data3 reads 0x4nnn. raw[8]
  // becomes Data4[0] with top bits 10: raw[7]=0xAB gives 0x4B, and raw[8]=0xFF gives 0xBF.
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3F) | 0x80);
  *out = winsim::guid_from_bytes(raw);
  return 0;
}

namespace winsim {

// Byte form by offset: Data1 0x12345678 is written as 78 56 34 12 at offsets 0 to 3, and Data4 is
// copied as is at offsets 8 to 15.
void guid_to_bytes(const GUID& guid, uint8_t out[GUID_BYTES]) {
  put_le32(out, 0, guid.Data1);
  put_le16(out, 4, guid.Data2);
  put_le16(out, 6, guid.Data3);
  memcpy(out + 8, guid.Data4, 8);
}

GUID guid_from_bytes(const uint8_t in[GUID_BYTES]) {
  GUID g{};
  g.Data1 = get_le32(in, 0);
  g.Data2 = get_le16(in, 4);
  g.Data3 = get_le16(in, 6);
  memcpy(g.Data4, in + 8, 8);
  return g;
}

void guid_to_text(const GUID& g, char out[GUID_TEXT_SIZE]) {
  // Produces 38 characters plus the terminator, the exact size of GUID_TEXT_SIZE.
  snprintf(out, GUID_TEXT_SIZE, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
           static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
           g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool guid_from_text(const char* text, GUID* out) {
  // Only the braced form is accepted: exactly 38 characters, with '{' at index 0 and '}' at index
  // 37.
  if (!text || strlen(text) != GUID_TEXT_SIZE - 1 || text[0] != '{' || text[37] != '}')
    return false;
  // Positions of the dashes in the braced form.
  static const int kDash[] = {9, 14, 19, 24};
  uint8_t hex[16];
  int n = 0;
  for (int i = 1; i < 37;) {
    bool dash = false;
    // A dash must stand at each of indexes 9, 14, 19 and 24; two hex digits stand everywhere else.
    for (int d : kDash) dash = dash || d == i;
    if (dash) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // n >= 16 stops a seventeenth byte from being written past hex.
    if (hi < 0 || lo < 0 || n >= 16) return false;
    hex[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return false;
  GUID g{};
  // The text reads the fields big-endian, unlike the byte form: "{12345678-..." gives Data1
  // 0x12345678. Data4 keeps its text order.
  g.Data1 = get_be32(hex, 0);
  g.Data2 = static_cast<uint16_t>(hex[4] << 8 | hex[5]);
  g.Data3 = static_cast<uint16_t>(hex[6] << 8 | hex[7]);
  memcpy(g.Data4, hex + 8, 8);
  *out = g;
  return true;
}

}  // namespace winsim
