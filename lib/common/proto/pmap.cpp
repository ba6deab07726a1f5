// Port-mapper lookup and name-server connection; see pmap.h.
#include "common/proto/pmap.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/net/adapters.h"
#include "common/net/owned_sockets.h"
#include "common/base/alloc.h"
#include "common/proto/auth.h"
#include "common/proto/auth_secret.h"
#include "common/proto/fsmcomm.h"
#include "common/startup/fsports.h"
#include "common/base/log.h"
#include "common/net/poll.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "common/base/timing.h"
#include "winsim/errors.h"
#include "winsim/fork_hooks.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

// The port is fixed once per process; the mutex is the once-guard (a plain
// std::call_once flag could not be reset by the tests).
std::mutex g_port_lock;
std::atomic<uint16_t> g_port{0};

// A child forked while another thread was reading the port (or reporting a
// refused line of it) makes the lock anew; a port not yet fixed is read again.
void fork_child() { new (&g_port_lock) std::mutex; }

winsim::ForkChildHandler g_fork_handler(winsim::FORK_PMAP_PORT, fork_child);

void set_text(char* err, int err_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void set_text(char* err, int err_size, const char* format, ...) {
  if (!err || err_size <= 0) return;
  va_list args;
  va_start(args, format);
  xvsnprintf(err, size_t(err_size), format, args);
  va_end(args);
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// A stream socket of the address's family, not yet connected, and the
// sockaddr to connect it to.
int open_for(const peer_addr_t* address, int port, sockaddr_storage* ss, socklen_t* len) {
  *len = peer_to_sockaddr(address, port, ss);
  int fd = sock_stream_owned(ss->ss_family, 0);
  if (fd < 0) winsim::set_last_wsa_error_from_errno(errno);
  return fd;
}

}  // namespace

void pmap_rec_encode(const pmap_rec_t* rec, uint8_t out[PMAP_REC_SIZE]) {
  for (int i = 0; i < 8; ++i) fsm_put_be32(out, 4 * size_t(i), rec->word[i]);
}

void pmap_rec_decode(const uint8_t in[PMAP_REC_SIZE], pmap_rec_t* rec) {
  for (int i = 0; i < 8; ++i) rec->word[i] = fsm_get_be32(in, 4 * size_t(i));
}

uint16_t fsm_pmap_port() {
  uint16_t port = g_port.load(std::memory_order_acquire);
  if (port) return port;
  std::lock_guard<std::mutex> lock(g_port_lock);
  port = g_port.load(std::memory_order_relaxed);
  if (!port) {
    uint16_t alt = 0;
    fsports_read(nullptr, nullptr, &alt, 0);
    port = alt ? alt : PMAP_DEFAULT_PORT;
    g_port.store(port, std::memory_order_release);
  }
  return port;
}

#ifdef XRFS_TESTING
void fsm_pmap_port_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_port_lock);
  g_port.store(0);
}
#endif

namespace {

// Milliseconds from now until deadline (usec_clock), at least 0 and at most
// the largest wait win_poll takes.
int ms_until(uint64_t deadline, uint64_t now) {
  if (now >= deadline) return 0;
  const uint64_t ms = (deadline - now + 999) / 1000;
  return ms > uint64_t(INT_MAX) ? INT_MAX : int(ms);
}

// The deadline seconds from now; a negative count is no time at all.
// The thread's bound (fsmcomm.h) ends the wait when it comes first.
uint64_t deadline_after(int seconds) {
  return fsm_bounded(usec_clock() + (seconds > 0 ? uint64_t(seconds) * 1000000u : 0));
}

}  // namespace

int FsmWaitReadable(int socket, int seconds) {
  // One deadline for the whole wait: an interrupted wait goes on for what is
  // left of it, so signals arriving faster than the time-out cannot hold
  // the caller for ever.
  const uint64_t deadline = deadline_after(seconds);
  for (;;) {
    poll_entry_t entries[POLL_FIXED_FDS];
    poll_set_t set;
    poll_set_fixed_init(&set, entries);
    poll_set_add(socket, WPOLL_READ, &set);
    int n = poll_set_wait(&set, ms_until(deadline, usec_clock()));
    if (n < 0 && GetLastError() == static_cast<DWORD>(WSAEINTR)) {
      if (usec_clock() >= deadline) return 0;
      continue;
    }
    return n;
  }
}

int FsmRecvTimed(int socket, int seconds, char* buffer, int count) {
  uint64_t deadline = deadline_after(seconds);
  int received = 0;
  uint64_t now = usec_clock();
  while (received < count && now < deadline) {
    poll_entry_t entries[POLL_FIXED_FDS];
    poll_set_t set;
    poll_set_fixed_init(&set, entries);
    poll_set_add(socket, WPOLL_READ, &set);
    int n = poll_set_wait(&set, ms_until(deadline, now));
    if (n < 0) {
      if (GetLastError() == static_cast<DWORD>(WSAEINTR)) {
        now = usec_clock();
        continue;
      }
      return n;
    }
    if (n == 0) return 0;
    ssize_t r = recv(socket, buffer + received, size_t(count - received), MSG_DONTWAIT);
    if (r == 0) return received;
    if (r < 0) {
      int wsa = winsim::set_last_wsa_error_from_errno(errno);
      if (wsa != WSAEINTR && wsa != WSAEWOULDBLOCK) return -1;
    } else {
      received += int(r);
    }
    now = usec_clock();
  }
  return received;
}

int FsmPmGetPort(const peer_addr_t* address, uint32_t program, uint32_t version,
                 uint32_t protocol) {
  uint16_t pmport = fsm_pmap_port();
  sockaddr_storage ss;
  socklen_t len;
  int fd = open_for(address, pmport, &ss, &len);
  if (fd < 0) return 0;
  int result = 0;
  uint8_t raw[PMAP_REC_SIZE];
  pmap_rec_t rec;
  do {
    if (!set_blocking(fd, false)) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // A Linux non-blocking connect says EINPROGRESS; wsa_from_errno maps it
      // to 10035 as the system expects of a connect in progress.
      int wsa = winsim::wsa_from_errno(errno);
      if (wsa != WSAEWOULDBLOCK) break;  // refused (10061) or any other failure
      // Readable means the greeting arrived, not merely the connect.
      if (FsmWaitReadable(fd, 5) <= 0) break;
    }
    if (FsmRecvTimed(fd, 5, reinterpret_cast<char*>(raw), PMAP_REC_SIZE) != int(PMAP_REC_SIZE))
      break;
    pmap_rec_decode(raw, &rec);
    if (rec.word[0] != PMAP_GREETING || rec.word[1] == 0) break;
    pmap_rec_t query = {{PMAP_QUERY, program, version, protocol, 0, 0, 0, 0}};
    pmap_rec_encode(&query, raw);
    if (send(fd, raw, sizeof raw, MSG_NOSIGNAL) != ssize_t(sizeof raw)) break;
    if (FsmRecvTimed(fd, 1, reinterpret_cast<char*>(raw), PMAP_REC_SIZE) != int(PMAP_REC_SIZE))
      break;
    pmap_rec_decode(raw, &rec);
    if (rec.word[0] == PMAP_REPLY) result = int(rec.word[1] & 0xFFFF);
  } while (false);
  close(fd);
  return result;
}

int FsmPmConnect(const char* host, char* err, int err_size) {
  if (err && err_size > 0) err[0] = '\0';
  // A secret that is there is a secret that is used: one that cannot be read
  // fails the connect at once, in words, and never lets it go on without
  // authentication. The text names the file within the installation root
  // (a connect's text is short); the syslog line carries the whole path.
  if (lib_settings.auth_enabled) {
    AuthSecretRefusal refusal = AUTH_SECRET_MISSING;
    std::string why;
    const int fd = auth_secret_open(&refusal, &why);
    if (fd < 0) {
      xr_syslog(6, "shared secret %s cannot be read: %s", auth_secret_path().c_str(), why.c_str());
      set_text(err, err_size,
               "Authentication Failed: shared secret config/.auth_secret cannot be read: %s",
               why.c_str());
      return -1;
    }
    close(fd);
  }
  peer_addr_t address = PEER_LOOPBACK_V4;
  if (host) {
    if (resolve_host(host, &address) != 0) {
      int crt = errno;
      set_text(err, err_size, "%s - %s", "Cannot get host by name", winsim::crt_strerror(crt));
      return -1;
    }
    local_addr_to_loopback(&address);
  }
  int port = FsmPmGetPort(&address, XRFS_PMAP_PROGRAM, XRFS_PMAP_VERSION, XRFS_PMAP_PROTOCOL);
  if (port == 0) {
    char text[ADDR_TEXT_SIZE];
    addr_to_text(&address, text);
    set_text(err, err_size, "The %s File System Services on %s may be stopped.", BrandName, text);
    return -1;
  }
  int error = 0;
  int fd = tcp_connect_addr(&address, port, &error);
  if (fd < 0) {
    char text[256];
    win32_error_text(error, text, sizeof text);
    set_text(err, err_size, "Cannot open socket: %s", text);
    return -1;
  }
  if (lib_settings.auth_enabled && ns_auth_query(fd) < 1) {
    set_text(err, err_size, "Authentication Failed");
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

constexpr const char* kPortMapperValue = "FsmPortMapperIp";

// Whether the registry names a port-mapper host, whatever its length or
// form: the value is there and is a text that is not empty, or a value of
// another type (which names a host in a form that is not a name).
bool port_mapper_value_named() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  DWORD size = 0;
  bool named = false;
  if (RegQueryValueExA(key, kPortMapperValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      size > 0) {
    std::string data(size, '\0');
    named = RegQueryValueExA(key, kPortMapperValue, nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS &&
            size > 0 && (!(type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) ||
                         data[0] != '\0');
  }
  RegCloseKey(key);
  return named;
}

}  // namespace

int FsmGetPortMapperHost(int size, char* host) {
  if (!host || size <= 0) return -1;
  host[0] = '\0';
  int n = reg_read_value(XRFS_PRODUCT_KEY, kPortMapperValue, REG_SZ, DWORD(size), host);
  if (n > 0 && host[0] != '\0') {
    host[size - 1] = '\0';
    return 0;
  }
  host[0] = '\0';
  // A host the registry names but the caller's buffer cannot hold whole is
  // still the host to ask: this computer in its place would be another.
  if (port_mapper_value_named()) return -1;
  if (gethostname(host, size_t(size)) != 0) {
    host[0] = '\0';
    return -1;
  }
  host[size - 1] = '\0';
  return 0;
}

int FsmTcpConnect(const peer_addr_t* address, int port, int* socket_out, char* err, int err_size) {
  if (err && err_size > 0) err[0] = '\0';
  if (socket_out) *socket_out = -1;
  char text[256];
  sockaddr_storage ss;
  socklen_t len;
  int fd = open_for(address, port, &ss, &len);
  if (fd < 0) {
    set_text(err, err_size, "Cannot open socket: %s", last_error_text(text, sizeof text));
    return -1;
  }
  auto fail = [&]() {
    close(fd);
    return -1;
  };
  if (!set_blocking(fd, false)) {
    winsim::set_last_wsa_error_from_errno(errno);
    set_text(err, err_size, "Cannot ioctl FIONBIO: %s", last_error_text(text, sizeof text));
    return fail();
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int wsa = winsim::set_last_wsa_error_from_errno(errno);
    if (wsa != WSAEWOULDBLOCK) {
      set_text(err, err_size, "Connect failed: %s", last_error_text(text, sizeof text));
      return fail();
    }
    poll_entry_t entries[POLL_FIXED_FDS];
    poll_set_t set;
    poll_set_fixed_init(&set, entries);
    poll_set_add(fd, WPOLL_WRITE, &set);
    int n = poll_set_wait(&set, 500);
    if (n == 0) {
      set_text(err, err_size, "Connect timed out");
      return fail();
    }
    if (n < 0) {
      set_text(err, err_size, "Connect error: %s", last_error_text(text, sizeof text));
      return fail();
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
      winsim::set_last_wsa_error_from_errno(errno);
      set_text(err, err_size, "Could not getsockopt(SO_ERROR) %s", last_error_text(text, sizeof text));
      return fail();
    }
    if (so_error != 0) {
      int wsa = winsim::set_last_wsa_error_from_errno(so_error);
      set_text(err, err_size, "getsockopt(SO_ERROR) returned error %d %s", wsa,
               last_error_text(text, sizeof text));
      return fail();
    }
  }
  if (!socket_out) {
    close(fd);
    return 0;
  }
  if (!set_blocking(fd, true)) {
    winsim::set_last_wsa_error_from_errno(errno);
    set_text(err, err_size, "Cannot ioctl FIONBIO: %s", last_error_text(text, sizeof text));
    return fail();
  }
  *socket_out = fd;
  return 0;
}
