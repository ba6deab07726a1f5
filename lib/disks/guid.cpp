// Version-1 GUIDs of the EFI label and the GUID text forms; see gptlabel.h.
#include <sys/random.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/net/adapters.h"
#include "disks/gptlabel.h"

const guid EFI_TYPE_HYFS_LABEL = {0x4D4806F0, 0xE756, 0x11D9,
                                  {0x8C, 0xD6, 0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
const guid EFI_TYPE_HYFS_DATA = {0x147A7BD0, 0xE758, 0x11D9,
                                 {0x8C, 0xD6, 0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
const guid EFI_TYPE_RESERVED = {0x6A945A3B, 0x1DD2, 0x11B2,
                                {0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31}};

namespace {

// 100-ns intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kUuidEpochOffset = 0x01B21DD213814000ull;

// The generator's state: guarded by its own mutex (a GUID may be made from
// any thread; the host-id lookup takes the adapter cache's lock, never held
// together with this one).
std::mutex g_mutex;
int64_t g_last_seconds = -1;
int g_last_millis = -1;
uint64_t g_tick = 0;
bool g_have_clock_seq = false;
uint16_t g_clock_seq = 0;
bool g_have_node = false;
uint8_t g_node[6];
void (*g_clock)(int64_t*, int*) = nullptr;

void wall_clock(int64_t* seconds, int* millis) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  *seconds = tv.tv_sec;
  *millis = static_cast<int>(tv.tv_usec / 1000);
}

void random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // No kernel randomness: the time and the address space still differ
    // between runs, which is all a GUID's random part needs here.
    static uint64_t x = 0;
    x ^= static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^
         reinterpret_cast<uintptr_t>(&got);
    for (; got < n; ++got) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      out[got] = static_cast<uint8_t>(x);
    }
  }
}

// The node from the first host id ("0x" and 12 hexadecimal digits).
bool node_from_host_ids(uint8_t node[6]) {
  host_id_list_t ids;
  std::memset(&ids, 0, sizeof ids);
  host_ids_get(&ids);
  if (ids.count == 0) return false;
  const char* t = ids.ids[0];
  if (t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
  for (int i = 0; i < 6; ++i) {
    char pair[3] = {t[2 + 2 * i], t[3 + 2 * i], 0};
    char* end = nullptr;
    const unsigned long v = std::strtoul(pair, &end, 16);
    if (!pair[0] || !pair[1] || *end) return false;
    node[i] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace

void efi_new_guid(guid* g) {
  // The node is looked up outside the generator's lock.
  uint8_t node[6];
  bool have_node;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    have_node = g_have_node;
    if (have_node) std::memcpy(node, g_node, 6);
  }
  if (!have_node && node_from_host_ids(node)) have_node = true;

  std::lock_guard<std::mutex> lock(g_mutex);
  if (have_node && !g_have_node) {
    std::memcpy(g_node, node, 6);
    g_have_node = true;
  }
  if (!have_node) {
    random_bytes(node, 6);
    node[0] |= 0x01;  // a multicast address: never a real card's
  }
  if (!g_have_clock_seq) {
    uint8_t r[2];
    random_bytes(r, 2);
    g_clock_seq = static_cast<uint16_t>((r[0] << 8 | r[1]) & 0x3FFF);
    g_have_clock_seq = true;
  }
  int64_t seconds = 0;
  int millis = 0;
  (g_clock ? g_clock : wall_clock)(&seconds, &millis);
  if (seconds == g_last_seconds && millis == g_last_millis) {
    ++g_tick;
  } else {
    g_tick = 0;
    g_last_seconds = seconds;
    g_last_millis = millis;
  }
  const uint64_t ts = static_cast<uint64_t>(static_cast<uint32_t>(seconds)) * 10000000ull +
                      kUuidEpochOffset + static_cast<uint64_t>(millis) * 10000ull + g_tick;
  g->Data1 = static_cast<uint32_t>(ts);
  g->Data2 = static_cast<uint16_t>(ts >> 32);
  g->Data3 = static_cast<uint16_t>(((ts >> 48) & 0x0FFF) | 0x1000);
  g->Data4[0] = static_cast<uint8_t>((g_clock_seq >> 8) | 0x80);
  g->Data4[1] = static_cast<uint8_t>(g_clock_seq);
  std::memcpy(g->Data4 + 2, node, 6);
}

char* guid_to_text(const guid* g, char* out) {
  std::snprintf(out, GUID_TEXT_LEN, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->Data1,
                g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
                g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  return out;
}

char* guid_to_text_v1(const guid* g, char* out) {
  guid_to_text(g, out);
  if ((g->Data3 & 0xF000) != 0x1000 || !(g->Data4[0] & 0x80)) return out;
  const uint64_t ts = uint64_t{g->Data1} | uint64_t{g->Data2} << 32 |
                      uint64_t{static_cast<uint16_t>(g->Data3 & 0x0FFF)} << 48;
  // A time before 1970 shows as the epoch rather than as a huge value.
  const time_t t = ts > kUuidEpochOffset ? static_cast<time_t>((ts - kUuidEpochOffset) / 10000000)
                                         : 0;
  char when[32] = "";
  if (!ctime_r(&t, when)) std::snprintf(when, sizeof when, "?");
  when[24] = 0;  // the 24 characters without the line end
  const size_t n = std::strlen(out);
  std::snprintf(out + n, GUID_TEXT_V1_LEN - n, " [%s %02x:%02x:%02x:%02x:%02x:%02x]", when,
                g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  return out;
}

#ifdef XRFS_TESTING
void efi_guid_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_last_seconds = -1;
  g_last_millis = -1;
  g_tick = 0;
  g_have_clock_seq = false;
  g_have_node = false;
}

void efi_guid_clock_for_tests(void (*clock)(int64_t*, int*)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock = clock;
}
#endif
