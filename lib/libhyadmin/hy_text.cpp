// Text utilities of the library: the size text, the port-mapper status
// wrappers, the entry and client formatters and the host-name pass-through.
// All texts are bounded by the caller's buffer and terminated.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/nsreq.h"
#include "common/net/peeraddr.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace {

// Room of the number text: "%2.2f" of any 64-bit count fits in 24 bytes.
constexpr size_t kNumberText = 32;

// True only when all 16 bytes of the address are zero.
bool all_zero(const uint8_t a[16]) {
  for (int i = 0; i < 16; ++i)
    if (a[i]) return false;
  return true;
}

// An all-zero address is shown as "-" rather than resolved; any other goes through
// HYAdmin_GetHostFromIp. out must hold ADMIN_TEXT_SIZE bytes.
void address_or_dash(const uint8_t a[16], char* out) {
  if (all_zero(a))
    snprintf(out, ADMIN_TEXT_SIZE, "-");
  else
    HYAdmin_GetHostFromIp(a, out);
}

// Appends to buf (size bytes in all, *used of them filled), bounded.
void append(char* buf, int size, int* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void append(char* buf, int size, int* used, const char* format, ...) {
  // Once the buffer is full (only the terminator's byte left), further appends do nothing, so a
  // long record is cut rather than overrun.
  if (*used >= size - 1) return;
  va_list args;
  va_start(args, format);
  int n = xvsnprintf(buf + *used, size_t(size - *used), format, args);
  va_end(args);
  if (n < 0) return;
  *used += n;
  // When the formatter reports more characters than fitted, *used is held at size - 1, the
  // terminator's place, so the next append returns at once instead of writing past the end.
  if (*used > size - 1) *used = size - 1;
}

}  // namespace

// Picks the first scale whose threshold the count strictly exceeds: 1536 bytes gives "1.50" and
// "KB", while exactly 1024 stays "1024.00" and "B", as does any negative count. Returns the unit's
// length, 1 or 2; unit needs 3 bytes and number kNumberText.
extern "C" int HYAdmin_SizeStr(int64_t bytes, char* number, char* unit) {
  struct Scale {
    int64_t above;
    const char* unit;
    long double divisor;
  };
  static const Scale kScales[] = {
      {int64_t(1) << 60, "EB", (long double)(int64_t(1) << 60)},
      {int64_t(1) << 50, "PB", (long double)(int64_t(1) << 50)},
      {int64_t(1) << 40, "TB", (long double)(int64_t(1) << 40)},
      {int64_t(1) << 30, "GB", (long double)(int64_t(1) << 30)},
      {int64_t(1) << 20, "MB", (long double)(int64_t(1) << 20)},
      {1024, "KB", 1024.0L},
  };
  const char* u = "B";
  long double divisor = 1.0L;
  for (const Scale& s : kScales) {
    if (bytes > s.above) {
      u = s.unit;
      divisor = s.divisor;
      break;
    }
  }
  // The quotient passes through float, so only about seven significant digits survive before the
  // two-decimal text is made.
  float quotient = float((long double)bytes / divisor);
  if (number) snprintf(number, kNumberText, "%2.2f", double(quotient));
  if (unit) snprintf(unit, 3, "%s", u);
  return int(strlen(u));
}

int admin_pm_status(int handle, int argument, char* text) {
  if (!text) return -1;
  // The text is emptied first, so every failure below leaves the caller an empty string.
  text[0] = '\0';
  if (!admin_lib_initialised()) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  // The type check is only a snapshot; the guard checks the slot again under its mutex, and a null
  // guard means the slot was freed, released or lost its socket meanwhile.
  if (admin_handle_type(handle) != TYPE_NSCON) return -1;
  AdminSlotGuard guard(handle, TYPE_NSCON);
  if (!guard) return -1;
  uint64_t started = admin_now_us();
  if (FsmPmStatus(guard.socket(), uint32_t(argument), text, ADMIN_TEXT_SIZE) != 0) {
    // The failed exchange decides whether the socket is given up (time-out reached, stray bytes,
    // peer closed) or kept for the next request.
    admin_slot_after_failure(guard.slot(), started);
    return -1;
  }
  return 0;
}

int admin_pm_status1(int handle, char* text) { return admin_pm_status(handle, 1, text); }
int admin_pm_status2(int handle, char* text) { return admin_pm_status(handle, 2, text); }
int admin_pm_status3(int handle, char* text) { return admin_pm_status(handle, 3, text); }
int admin_pm_status4(int handle, char* text) { return admin_pm_status(handle, 4, text); }
int admin_pm_status6(int handle, char* text) { return admin_pm_status(handle, 6, text); }

void admin_format_ns_entry(const FsmEntry* entry, char* buf, int size) {
  if (!entry || !buf || size <= 0) return;
  static const char* const kStates[] = {"DOWN", "INACTIVE", "ACTIVE"};
  char state[32];
  // States 0 to 2 have names; any higher value is shown as "<Invalid n>".
  if (entry->state <= 2)
    snprintf(state, sizeof state, "%s", kStates[entry->state]);
  else
    snprintf(state, sizeof state, "<Invalid %d>", int(entry->state));
  char address[ADMIN_TEXT_SIZE];
  HYAdmin_GetHostFromIp(entry->address, address);
  // The fixed-size name field need not be terminated, so it is copied into a buffer one byte
  // longer and terminated there.
  char name[sizeof entry->name + 1];
  memcpy(name, entry->name, sizeof entry->name);
  name[sizeof entry->name] = '\0';
  xsnprintf(buf, size_t(size), "Name=%s State=%s Addr=%s:%d Pid=%d Pri=%d Ordinal=%ds", name,
            state, address, int(entry->port), int(entry->pid), int(entry->priority),
            int(entry->ordinal));
}

void admin_format_client(const ClientInfo* c, char* buf, int size) {
  if (!c || !buf || size <= 0) return;
  buf[0] = '\0';
  int used = 0;
  char type[32];
  switch (c->type) {
    case CLIENT_TYPE_FSM: snprintf(type, sizeof type, "FSM"); break;
    case CLIENT_TYPE_CLIENT: snprintf(type, sizeof type, "Client"); break;
    case CLIENT_TYPE_NSS: snprintf(type, sizeof type, "NSS"); break;
    case CLIENT_TYPE_ADMIN: snprintf(type, sizeof type, "Admin"); break;
    default: snprintf(type, sizeof type, "Unknown(%d)", int(c->type)); break;
  }
  append(buf, size, &used, "Ordinal=%d IsSrvr=%s IsProxy=%s IsNDAD=%s type=%s ncpus=%d\n",
         int(c->Ordinal), (c->flags & CLIENT_IS_SERVER) ? "Y" : "N",
         (c->flags & CLIENT_IS_PROXY) ? "Y" : "N", (c->flags & CLIENT_IS_NDAD) ? "Y" : "N", type,
         int(c->ncpus));
  // Uptime in seconds is split into days, hours and minutes: 90061 seconds gives "1d 1h 1m".
  append(buf, size, &used, "UpTime=%ud %uh %um HashedId=%llx\n", c->uptime / 86400,
         c->uptime % 86400 / 3600, c->uptime % 3600 / 60, (unsigned long long)c->hashed_id);
  char address[ADMIN_TEXT_SIZE];
  address_or_dash(c->remote_address, address);
  append(buf, size, &used, "IP: Rmt=%s ", address);
  address_or_dash(c->local_address, address);
  append(buf, size, &used, "Local=%s\n", address);
  address_or_dash(c->id_address, address);
  append(buf, size, &used, "Id=%s \n", address);
  append(buf, size, &used, "IoTstRate=%d IoTestLst=%lld RconTs=%lld RconCnt=%d\n",
         int(c->IoTstRate), (long long)c->IoTestLst, (long long)c->RconTs, int(c->RconCnt));
  char build[sizeof c->build + 1];
  memcpy(build, c->build, sizeof c->build);
  build[sizeof c->build] = '\0';
  append(buf, size, &used, "Build: %s\n", build);
}

char* admin_host_name(const uint8_t address[16], const uint8_t name_server[16], char* buf,
                      int size) {
  // A null address or name server is passed on as an all-zero peer address; the result is whatever
  // FsmHostName returns.
  peer_addr_t a{}, ns{};
  if (address) memcpy(a.bytes, address, sizeof a.bytes);
  if (name_server) memcpy(ns.bytes, name_server, sizeof ns.bytes);
  return FsmHostName(&a, &ns, buf, size);
}

// A zeroed ADMIN_TEXT_SIZE buffer, null when calloc fails, to be freed with admin_free_text.
char* admin_alloc_text() { return static_cast<char*>(calloc(ADMIN_TEXT_SIZE, 1)); }

void admin_free_text(char* text) { free(text); }
