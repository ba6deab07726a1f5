// Shared-secret authentication; see auth.h.
#include "common/proto/auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "common/proto/auth_secret.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/fsmio.h"
#include "common/base/log.h"
#include "common/proto/md5keyed.h"
#include "common/startup/root.h"
#include "common/sysutil/sysutil.h"
#include "winsim/errors.h"
#include "winsim/fork_hooks.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

namespace {

// Guards g_key and g_loaded_generation.
std::mutex g_key_lock;
// Holds the key block built from the first line of the secret file. g_loaded says whether it may
// be used, and g_loaded_generation is the auth_secret_generation() value taken when it was loaded.
// digest_locked compares that value with the current one, so the file is read again after the
// generation changes.
uint32_t g_key[16];
bool g_loaded = false;
uint64_t g_loaded_generation = 0;

// A child forked during another thread's load makes the lock anew and loads
// the key again (the block may be half written).
void fork_child() {
  new (&g_key_lock) std::mutex;
  // With the flag cleared, the next digest_locked calls load_locked before it uses g_key. A block
  // the load in another thread left half built is then never digested.
  g_loaded = false;
}

winsim::ForkChildHandler g_fork_handler(winsim::FORK_AUTH_KEY, fork_child);

// The writes are volatile so the compiler cannot drop the zeroing of a buffer that is never read
// again, as it may with memset.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Loops until it has four random bytes. An interrupted or short getrandom simply tries again. Any
// other getrandom error falls back to one read of /dev/urandom, and the loop runs again if that
// read fails too.
uint32_t random32() {
  uint32_t r = 0;
  for (;;) {
    ssize_t n = getrandom(&r, sizeof r, 0);
    if (n == static_cast<ssize_t>(sizeof r)) return r;
    if (n < 0 && winsim::crt_errno_from_linux(errno) != W_EINTR) {
      // getrandom exists on every supported kernel; fall back to the device.
      FILE* f = fopen("/dev/urandom", "re");
      size_t got = f ? fread(&r, sizeof r, 1, f) : 0;
      if (f) fclose(f);
      if (got == 1) return r;
    }
  }
}

// Loads the key block under g_key_lock (held by the caller).
int load_locked() {
  std::string path = auth_secret_path();
  // The generation is taken before the file is opened. If the secret changes while it is being
  // read, the recorded generation is already stale, and the next digest loads again.
  uint64_t generation = auth_secret_generation();
  AuthSecretRefusal refusal = AUTH_SECRET_MISSING;
  std::string why;
  const int fd = auth_secret_open(&refusal, &why);
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    const char* text =
        refusal == AUTH_SECRET_MISSING || refusal == AUTH_SECRET_UNREACHABLE
            ? "failed to access secret file: %s"
        : refusal == AUTH_SECRET_NOT_FILE ? "invalid secret file: %s"
                                          : "failed to open secret file: %s";
    xr_syslog(6, text, path.c_str());
    return -1;
  }
  // Sized for 64 characters and the terminator. The zero fill means positions past the text read
  // add nothing to the key, and so does the newline fgets keeps, since neither is a letter or
  // digit. g_key is zeroed and marked unloaded first, so that no failure below leaves a
  // usable-looking old block.
  char line[65];
  memset(line, 0, sizeof line);
  memset(g_key, 0, sizeof g_key);
  g_loaded = false;
  bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read) {
    wipe(line, sizeof line);
    xr_syslog(6, "failed to read secret file");
    return -1;
  }
  // All 64 positions count, including any after a zero byte within the line.
  auth_key_block_from_bytes(line, g_key);
  wipe(line, sizeof line);
  // A first line without a letter or a digit (empty, blanks, punctuation)
  // leaves every key word 0: a block that anyone can compute without the
  // file is no secret, and is never used as one.
  bool keyed = false;
  for (uint32_t word : g_key) keyed = keyed || word != 0;
  if (!keyed) {
    xr_syslog(6, "failed to read secret file");
    return -1;
  }
  // The generation is recorded only for a block that loaded, so a failed load is tried again on
  // the next digest.
  g_loaded = true;
  g_loaded_generation = generation;
  return 0;
}

// Digest of the key block under the lock, loading it when stale.
int digest_locked(uint32_t seed1, uint32_t seed2, uint32_t d[4]) {
  // The lock is held across both the reload and the digest, so another thread's reload cannot
  // change g_key while it is being used.
  std::lock_guard<std::mutex> lock(g_key_lock);
  if (!g_loaded || g_loaded_generation != auth_secret_generation()) {
    if (load_locked() != 0) return -1;
  }
  md5_keyed_key_block(g_key, seed1, seed2, d);
  return 0;
}

// Recomputes the digest for the nonce, high half as the first seed and low half as the second. All
// four words at AUTH_CHAL_ANSWER are then compared. status is -1 when no key can be loaded, 1 on a
// match and 0 otherwise.
bool answer_matches(const auth_chal_t* r, uint64_t nonce, int* status) {
  uint32_t d[4];
  if (auth_digest(uint32_t(nonce >> 32), uint32_t(nonce), d) != 0) {
    *status = -1;
    return false;
  }
  bool ok = true;
  for (int i = 0; i < 4; ++i)
    if (fsm_get_be32(r->bytes, AUTH_CHAL_ANSWER + 4 * size_t(i)) != d[i]) ok = false;
  *status = ok ? 1 : 0;
  return ok;
}

// The deadline of one exchange: the time-out of timed requests.
uint64_t exchange_deadline() { return fsm_deadline_after(fsm_timedwait_seconds()); }

// One record carries both directions. The server's challenge is answered in place, which copies
// its nonce to AUTH_CHAL_ANSWERED. The nonce field is then overwritten with this client's own
// nonce, and the record is sent. The reply must answer exactly that nonce. Every step shares one
// deadline, and any failure returns 0.
int client_authenticate_until(int socket, uint64_t deadline) {
  auth_chal_t rec;
  if (fsm_recv_exact(socket, rec.bytes, sizeof rec.bytes, deadline) != 0) {
    xr_syslog(6, "client_authenticate: RECV ERROR");
    return 0;
  }
  // Without the secret there is nothing to answer with: fail now.
  if (auth_answer_challenge(&rec) != 0) return 0;
  uint64_t mine = auth_client_nonce();
  fsm_put_be32(rec.bytes, AUTH_CHAL_VERSION, AUTH_CHAL_VERSION_1);
  fsm_put_be32(rec.bytes, 4, 0);
  fsm_put_be64(rec.bytes, AUTH_CHAL_NONCE, mine);
  if (fsm_send_all(socket, rec.bytes, sizeof rec.bytes, deadline) != 0) {
    xr_syslog(6, "client_authenticate: SEND ERROR");
    return 0;
  }
  if (fsm_recv_exact(socket, rec.bytes, sizeof rec.bytes, deadline) != 0) {
    xr_syslog(6, "client_authenticate: RECV ERROR");
    return 0;
  }
  if (auth_check_response(&rec, mine) != 1) {
    xr_syslog(6, "client_authenticate: SERVER AUTH FAILED");
    return 0;
  }
  return 1;
}

}  // namespace

// Each letter or digit at position i adds its code, shifted left by i/4, to word i%16. For
// example, 'A' at position 0 adds 65 to key[0], and '1' at position 17 adds 49<<4 = 784 to key[1].
void auth_key_block_from_bytes(const char line[64], uint32_t key[16]) {
  memset(key, 0, 16 * sizeof key[0]);
  for (int i = 0; i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // ASCII letters and digits only, whatever the locale.
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum) key[i % 16] += uint32_t{c} << (i / 4);
  }
}

void auth_key_block_from_line(const char* line, uint32_t key[16]) {
  char bytes[64] = {};
  // strnlen caps the copy at 64 bytes. A longer line uses only its first 64 characters, and a
  // shorter one is padded with zeros.
  memcpy(bytes, line, strnlen(line, sizeof bytes));
  auth_key_block_from_bytes(bytes, key);
  wipe(bytes, sizeof bytes);
}

int auth_load_secret() {
  std::lock_guard<std::mutex> lock(g_key_lock);
  return load_locked();
}

int auth_digest(uint32_t seed1, uint32_t seed2, uint32_t d[4]) {
  return digest_locked(seed1, seed2, d);
}

// Only the version and nonce are set; the answer fields stay zero. The result is always 1.
int auth_make_challenge(auth_chal_t* record, uint32_t upper, uint32_t lower) {
  memset(record->bytes, 0, sizeof record->bytes);
  fsm_put_be32(record->bytes, AUTH_CHAL_VERSION, AUTH_CHAL_VERSION_1);
  fsm_put_be64(record->bytes, AUTH_CHAL_NONCE, uint64_t{upper} << 32 | lower);
  return 1;
}

// Fails with -1 before writing anything when no key is available. The nonce is copied to
// AUTH_CHAL_ANSWERED so the checker knows which nonce this answer is for.
int auth_answer_challenge(auth_chal_t* record) {
  uint64_t n = fsm_get_be64(record->bytes, AUTH_CHAL_NONCE);
  uint32_t d[4];
  if (auth_digest(uint32_t(n >> 32), uint32_t(n), d) != 0) return -1;
  for (int i = 0; i < 4; ++i) fsm_put_be32(record->bytes, AUTH_CHAL_ANSWER + 4 * size_t(i), d[i]);
  memcpy(record->bytes + AUTH_CHAL_ANSWERED, record->bytes + AUTH_CHAL_NONCE, 8);
  return 0;
}

int auth_check_answer(const auth_chal_t* record) {
  // The version is checked first, so a record of any other version gives 0 without loading the
  // key.
  if (fsm_get_be32(record->bytes, AUTH_CHAL_VERSION) != AUTH_CHAL_VERSION_1) return 0;
  int status = 0;
  answer_matches(record, fsm_get_be64(record->bytes, AUTH_CHAL_ANSWERED), &status);
  return status;
}

int auth_check_response(const auth_chal_t* record, uint64_t sent) {
  // Ties the answer to the nonce this side sent, so an answer made for any other nonce is refused
  // even when its digest is right.
  if (fsm_get_be64(record->bytes, AUTH_CHAL_ANSWERED) != sent) return 0;
  return auth_check_answer(record);
}

uint64_t auth_client_nonce() {
  // Random bits fill the high half and the byte-reversed time fills the low half.
  // auth_server_nonce puts the two the other way round.
  return uint64_t{random32()} << 32 | __builtin_bswap32(static_cast<uint32_t>(time(nullptr)));
}

uint64_t auth_server_nonce() {
  return uint64_t{__builtin_bswap32(static_cast<uint32_t>(time(nullptr)))} << 32 | random32();
}

int client_authenticate(int socket) { return client_authenticate_until(socket, exchange_deadline()); }

// The nonce is stored only after the send succeeds. It is the value that
// server_authenticate_response must be given.
int server_send_challenge(int socket, uint64_t* nonce) {
  uint64_t n = auth_server_nonce();
  auth_chal_t rec;
  auth_make_challenge(&rec, uint32_t(n >> 32), uint32_t(n));
  if (fsm_send_all(socket, rec.bytes, sizeof rec.bytes, exchange_deadline()) != 0) {
    xr_syslog(3, "server_send_challenge: SEND CHAL ERROR");
    return -1;
  }
  if (nonce) *nonce = n;
  return 1;
}

int server_authenticate_response(int socket, uint64_t nonce) {
  uint64_t deadline = exchange_deadline();
  auth_chal_t rec;
  if (fsm_recv_exact(socket, rec.bytes, sizeof rec.bytes, deadline) != 0) {
    xr_syslog(6, "server_authenticate_response: RECV RESP ERROR");
    return 0;
  }
  if (auth_check_response(&rec, nonce) != 1) {
    xr_syslog(6, "server_authenticate_response: CLIENT AUTH FAILED");
    return 0;
  }
  if (auth_answer_challenge(&rec) != 0) return 0;
  if (fsm_send_all(socket, rec.bytes, sizeof rec.bytes, deadline) != 0) {
    xr_syslog(6, "server_authenticate_response: SEND ERROR");
    return 0;
  }
  return 1;
}

// A 1024-byte query with the message type at offset 24; the reply's status is at offset 28. "Not
// required" is accepted only when no local secret exists, so a client holding a secret refuses a
// server that asks for none. A zero status leads to the full exchange, under the same deadline.
int ns_auth_query(int socket) {
  uint64_t deadline = exchange_deadline();
  uint8_t rec[1024];
  memset(rec, 0, sizeof rec);
  fsm_put_be16(rec, 24, PM_MSG_AUTH_QUERY);
  if (fsm_send_all(socket, rec, sizeof rec, deadline) != 0) return 0;
  if (fsm_recv_exact(socket, rec, sizeof rec, deadline) != 0) return 0;
  uint16_t status = fsm_get_be16(rec, 28);
  if (status == AUTH_STATUS_NOT_REQUIRED) return auth_secret_present() ? 0 : 1;
  if (status != 0) return 0;
  return client_authenticate_until(socket, deadline);
}

// Each character is sign-extended, so byte 0xE9 counts as 0xFFFFFFE9. For "ab", s1 = 97 + (98<<1)
// = 293 and s2 = 97, because only positions 0, 3, 6 and so on add to s2. The digest words are
// packed low byte first.
int auth_password_digest(const char* password, uint8_t digest[16]) {
  uint32_t s1 = 0, s2 = 0;
  for (int i = 0; password[i] != '\0'; ++i) {
    uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(password[i])));
    s1 += c << (i % 4);
    if (i % 3 == 0) s2 += c << (i % 4);
  }
  uint32_t d[4];
  if (auth_digest(s1, s2, d) != 0) return -1;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(d[i] >> (8 * j));
  return 0;
}

namespace {

// The four hexadecimal words of the password file, "%x:%x:%x:%x" as the
// runtime scans it (blanks before each word, an optional "0x"), each taken
// whole: a word of more than 32 bits would otherwise be cut to its low 32
// bits (100000005 matching a digest word 5), and a sign would wrap it.
bool read_password_words(FILE* f, uint32_t w[4]) {
  char text[1024];
  // At most 1023 bytes are read, leaving room for the terminator.
  const size_t n = fread(text, 1, sizeof text - 1, f);
  text[n] = '\0';
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // Requiring a hex digit here rejects a sign, which strtoull would otherwise accept and wrap.
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(p, &end, 16);
    if (errno == ERANGE || v > 0xFFFFFFFFull) return false;
    w[i] = static_cast<uint32_t>(v);
    p = end;
    if (i < 3) {
      if (*p != ':') return false;
      ++p;
    } else if (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int check_admin_password(const char* password) {
  std::string path = std::string(get_install_root()) + "/config/.admin_password";
  std::string host = winsim::host_path(path);
  // Only a regular file is read: a pipe in its place would hold the check
  // until something wrote to it.
  const int fd = host.empty() ? -1 : winsim::open_regular_file(host.c_str(), O_RDONLY);
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    xr_syslog(6, "failed to open password file: %s", path.c_str());
    return -1;
  }
  uint32_t w[4];
  const bool read = read_password_words(f, w);
  fclose(f);
  if (!read) {
    xr_syslog(3, "failed to read password file");
    return -1;
  }
  uint8_t digest[16];
  if (auth_password_digest(password, digest) != 0) return -1;
  // Rebuilds each word low byte first, undoing the packing in auth_password_digest, so the file
  // words compare against the digest words themselves. Returns 1 on a full match, 0 on a mismatch
  // and -1 when the file or key is unusable.
  for (int i = 0; i < 4; ++i) {
    uint32_t d = uint32_t{digest[4 * i]} | uint32_t{digest[4 * i + 1]} << 8 |
                 uint32_t{digest[4 * i + 2]} << 16 | uint32_t{digest[4 * i + 3]} << 24;
    if (d != w[i]) return 0;
  }
  return 1;
}

uint32_t auth_sum_words(const uint8_t* message, int length) {
  uint32_t sum = 0;
  // Only whole 4-byte groups are summed, as big-endian words. With a length of 10, offsets 0 and 4
  // count and the last two bytes are ignored.
  for (int off = 0; off + 4 <= (length / 4) * 4; off += 4) sum += fsm_get_be32(message, size_t(off));
  return sum;
}

int auth_sign_message(uint32_t seed, uint8_t* message, int length) {
  if (length < 8) return -1;
  uint32_t d[4];
  if (auth_digest(seed, seed, d) != 0) return -1;
  // The tag is d[1] then d[0], big-endian, in the last 8 bytes. auth_verify_message seeds with the
  // word sum of the message with those bytes zeroed, so a signature verifies only when seed is
  // that same sum.
  fsm_put_be64(message, size_t(length - 8), uint64_t{d[1]} << 32 | d[0]);
  return 0;
}

int auth_verify_message(uint8_t* message, int* length) {
  if (*length < 8) return 0;
  size_t at = size_t(*length - 8);
  uint64_t tag = fsm_get_be64(message, at);
  // The tag bytes are zeroed in place before summing, whether or not the check then passes. On
  // success the length drops by 8 to leave out the tag.
  memset(message + at, 0, 8);
  uint32_t s = auth_sum_words(message, *length);
  uint32_t d[4];
  if (auth_digest(s, s, d) != 0) return -1;
  if (uint32_t(tag) != d[0] || uint32_t(tag >> 32) != d[1]) return 0;
  *length -= 8;
  return 1;
}

uint32_t auth_word_scramble(uint32_t word) {
  int n = word & 0xF;
  // Rotates left by the low four bits of the word. For a word of 0x11 that is one place, giving
  // 0x22 before the XOR. A count of 0 leaves the word as it is, avoiding a shift by 32.
  uint32_t r = n ? (word << n) | (word >> (32 - n)) : word;
  return r ^ 0x5A3C96E1u;
}

void auth_pair_scale_up(uint32_t pair[2]) {
  // Computed in 64 bits and truncated to 32. Both directions round down, so scaling 1 up gives 1
  // and scaling that down gives 0.
  for (int i = 0; i < 2; ++i) pair[i] = uint32_t(uint64_t{pair[i]} * 1103u / 1000u);
}

void auth_pair_scale_down(uint32_t pair[2]) {
  for (int i = 0; i < 2; ++i) pair[i] = uint32_t(uint64_t{pair[i]} * 1000u / 1103u);
}

void auth_words_to_be(uint32_t* words, int count) {
  // Rewrites each word so its bytes in memory are big-endian, whatever the host order.
  for (int i = 0; i < count; ++i) {
    uint8_t b[4];
    fsm_put_be32(b, 0, words[i]);
    memcpy(&words[i], b, 4);
  }
}

#ifdef XRFS_TESTING
void auth_reset_for_tests() {
  // Wipes the key and clears the flag, so the next digest loads the file again.
  std::lock_guard<std::mutex> lock(g_key_lock);
  wipe(g_key, sizeof g_key);
  g_loaded = false;
}
#endif
