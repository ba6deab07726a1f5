// Peer addresses: classes, text forms, ordering and the loopback names.
#include "common/net/peeraddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// Every text form fits in 46 bytes; callers may hand buffers of only 64.
constexpr size_t kTextBound = 64;

constexpr peer_addr_t make_v4_loopback() {
  peer_addr_t a{};
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  a.bytes[12] = 127;
  a.bytes[15] = 1;
  return a;
}

constexpr peer_addr_t make_v6_loopback() {
  peer_addr_t a{};
  a.bytes[15] = 1;
  return a;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// "localhost" or "localhost.<anything>" without regard to case.
bool names_local(const char* host, const char* base) {
  size_t n = strlen(base);
  if (strncasecmp(host, base, n) != 0) return false;
  return host[n] == '\0' || host[n] == '.';
}

// A numeric IPv4 literal (digits and dots only) whose first byte is 127.
bool is_v4_loopback_literal(const char* host) {
  if (strncmp(host, "127.", 4) != 0) return false;
  for (const char* p = host; *p; ++p)
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  in_addr in{};
  if (inet_aton(host, &in) == 0) return false;
  return (ntohl(in.s_addr) >> 24) == 127;
}

}  // namespace

const peer_addr_t PEER_LOOPBACK_V4 = make_v4_loopback();
const peer_addr_t PEER_LOOPBACK_V6 = make_v6_loopback();

bool addr_is_unspecified(const peer_addr_t* a) { return all_zero(a->bytes, 16); }

bool addr_is_loopback(const peer_addr_t* a) {
  return all_zero(a->bytes, 15) && a->bytes[15] == 1;
}

bool addr_is_multicast(const peer_addr_t* a) { return a->bytes[0] == 0xff; }

bool addr_is_link_local(const peer_addr_t* a) {
  return a->bytes[0] == 0xfe && (a->bytes[1] & 0xc0) == 0x80;
}

bool addr_is_v4_mapped(const peer_addr_t* a) {
  return all_zero(a->bytes, 10) && a->bytes[10] == 0xff && a->bytes[11] == 0xff;
}

bool addr_is_v4_compatible(const peer_addr_t* a) {
  if (!all_zero(a->bytes, 12)) return false;
  uint32_t last = (uint32_t(a->bytes[12]) << 24) | (uint32_t(a->bytes[13]) << 16) |
                  (uint32_t(a->bytes[14]) << 8) | a->bytes[15];
  return last != 0 && last != 1;
}

bool addr_is_special_v6(const peer_addr_t* a) {
  return addr_is_unspecified(a) || addr_is_loopback(a) || addr_is_multicast(a) ||
         addr_is_link_local(a) || addr_is_v4_compatible(a);
}

peer_addr_t addr_from_v4(const uint8_t v4[4]) {
  peer_addr_t a{};
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  memcpy(a.bytes + 12, v4, 4);
  return a;
}

char* addr_to_text(const peer_addr_t* a, char* out) {
  const uint8_t* b = a->bytes;
  if (addr_is_v4_mapped(a)) {
    snprintf(out, kTextBound, "%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
    return out;
  }
  if (inet_ntop(AF_INET6, b, out, kTextBound)) return out;
  snprintf(out, kTextBound, "%x:%x:%x:%x:%x:%x:%x:%x", (b[0] << 8) | b[1],
           (b[2] << 8) | b[3], (b[4] << 8) | b[5], (b[6] << 8) | b[7], (b[8] << 8) | b[9],
           (b[10] << 8) | b[11], (b[12] << 8) | b[13], (b[14] << 8) | b[15]);
  return out;
}

char* addr_to_text_buf(const peer_addr_t* a, char* buffer) { return addr_to_text(a, buffer); }

// Unsigned order of the two big-endian halves, which is the byte order; a
// signed difference of the halves would misorder fe80:: against 2001::.
int addr_compare(const peer_addr_t* a, const peer_addr_t* b) {
  int c = memcmp(a->bytes, b->bytes, 16);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void addr_xor(peer_addr_t* out, const peer_addr_t* a, const peer_addr_t* b) {
  for (int i = 0; i < 16; ++i) out->bytes[i] = a->bytes[i] ^ b->bytes[i];
}

// A DNS name that merely begins with "127." is not this host: only a numeric
// literal in 127/8 is.
int is_local_name(const char* host, peer_addr_t* address) {
  if (!host) return 0;
  if (names_local(host, "localhost") || is_v4_loopback_literal(host)) {
    *address = PEER_LOOPBACK_V4;
    return 1;
  }
  if (names_local(host, "localhost6") || strcmp(host, "::1") == 0) {
    *address = PEER_LOOPBACK_V6;
    return 1;
  }
  return 0;
}
