// Peer addresses, host-name resolution and the small socket routines of the
// protocol client.
//
// Every peer (port mapper, name server, FSM, proxy server) is addressed by a
// 16-byte peer_addr_t in IPv6 form; an IPv4 address is held IPv4-mapped
// (::ffff:a.b.c.d) and always reached through an IPv4 socket. Ports are passed
// and returned in host byte order. Sockets are plain descriptors; the caller
// owns every socket a routine returns and closes it.
//
// Socket failures return -1 and leave the Windows Sockets number (WSAE*) in
// the thread's last error (GetLastError). Resolution failures are statuses:
// 0, 2 (host not found), 11 (try again) and 22 (any other failure).
//
// Nothing here keeps state of its own; the local address list consulted by
// resolve_host_ex belongs to the adapter cache (common/net/adapters.h). The
// resolver seam (resolver_set) is a process-wide pointer meant to be set once,
// before other threads resolve names.
#pragma once

#include <sys/socket.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// A peer address: 16 bytes in network byte order, IPv6 form.
struct peer_addr_t {
  uint8_t bytes[16];
};
static_assert(sizeof(peer_addr_t) == 16);
static_assert(std::is_standard_layout_v<peer_addr_t>);

// Size of the text buffer addr_to_text writes into.
constexpr size_t ADDR_TEXT_SIZE = 256;

// The library's loopback addresses.
extern const peer_addr_t PEER_LOOPBACK_V4;  // ::ffff:127.0.0.1
extern const peer_addr_t PEER_LOOPBACK_V6;  // ::1

// Address classes.
bool addr_is_unspecified(const peer_addr_t* a);   // all zero
bool addr_is_loopback(const peer_addr_t* a);      // ::1
bool addr_is_multicast(const peer_addr_t* a);     // ff00::/8
bool addr_is_link_local(const peer_addr_t* a);    // fe80::/10
bool addr_is_v4_mapped(const peer_addr_t* a);     // ::ffff:0:0/96
bool addr_is_v4_compatible(const peer_addr_t* a); // ::/96, last four bytes neither 0 nor 1
// True for the classes a host's own list and the name replacement rules leave
// out: unspecified, loopback, multicast, link-local or IPv4-compatible.
bool addr_is_special_v6(const peer_addr_t* a);

// Builds ::ffff:a.b.c.d from four bytes in network order.
peer_addr_t addr_from_v4(const uint8_t v4[4]);

// Text form into out (ADDR_TEXT_SIZE bytes): "%d.%d.%d.%d" for an IPv4-mapped
// address, else the standard IPv6 text, else eight "%x" groups. Returns out.
// The text is never longer than 45 characters, so a caller's buffer of 64
// bytes (addr_to_text_buf's documented minimum) is enough.
char* addr_to_text(const peer_addr_t* a, char* out);
char* addr_to_text_buf(const peer_addr_t* a, char* buffer);

// -1, 0 or 1 in the order of the bytes read as one unsigned 128-bit number.
int addr_compare(const peer_addr_t* a, const peer_addr_t* b);
// out := a ^ b, byte by byte (out may be a or b).
void addr_xor(peer_addr_t* out, const peer_addr_t* a, const peer_addr_t* b);

// 1 with *address set when host names this machine's loopback: "localhost" or
// "localhost.*" (any case) or a numeric IPv4 literal in 127/8 give
// ::ffff:127.0.0.1; "localhost6", "localhost6.*" (any case) or "::1" give ::1.
// Otherwise 0 (address untouched).
int is_local_name(const char* host, peer_addr_t* address);

// Resolves host with the local address list in use. 0, or -1 with errno set to
// the status and the last error set to errno_to_win32(status).
int resolve_host(const char* host, peer_addr_t* address);
// Status 0, 2, 11 or 22. With use_local_list, the machine's own name resolves
// only to its own addresses, and loopback or special results are replaced by
// the machine's addresses. *address is written only on success.
int resolve_host_ex(const char* host, peer_addr_t* address, int use_local_list);

// Blocking TCP connect (IPv4 socket for a mapped address, else IPv6). The
// connect is bounded by tcp_connect_limit_ms; a dead host fails with 10060.
// Returns the connected (blocking) socket, or -1; *error gets the Windows
// Sockets number (0 on success) and the last error is set to it on failure.
int tcp_connect_addr(const peer_addr_t* address, int port, int* error);
// Upper bound of a tcp_connect_addr connect in milliseconds (default 21000,
// the time a Windows host takes to give up on a silent peer). Process-wide;
// change it only while no connect is under way.
extern int tcp_connect_limit_ms;

// Accepts a connection; the peer's address and port are stored (either
// pointer may be null). Returns the new socket or -1.
int sock_accept(int listener, peer_addr_t* address, int* port);

// Binds the present sockets (-1 = absent) to the wildcard address on the
// first usable port of low..high; with both sockets the IPv4 and IPv6 sockets
// share the port. Returns the port, 0 when no port of the range could be
// bound, -1 on error: a port outside 0..65535 or a range whose low port is
// above its high port (after the defaults below) is refused with 10022
// before anything is set or bound. With both sockets a low of 0 is 49152 and
// a high of 0 is 65535; with one socket a low of 0 lets the system pick. A socket that must be given up to free a half-bound port
// is recreated with the same type and options under the same descriptor.
int sock_bind_range(int* s4, int* s6, int low, int high);

// The socket's own or its peer's address and port (either pointer may be
// null). 0 or -1.
int sock_local_addr(int s, peer_addr_t* address, int* port);
int sock_peer_addr(int s, peer_addr_t* address, int* port);

// recvfrom; a sender of another family gives the unspecified address, port 0.
long sock_recvfrom(int s, void* buffer, size_t size, int flags, peer_addr_t* address, int* port);
// sendto through the socket that fits the address: the IPv4 socket when the
// IPv6 one is absent or the address is mapped and the IPv4 socket present;
// 10047 when that choice has no usable socket. Never raises SIGPIPE.
long sock_sendto(int s4, int s6, const void* data, size_t length, int flags,
                 const peer_addr_t* address, int port);
// send / recv with the Windows Sockets number of a failure in the last error.
// sock_send never raises SIGPIPE.
long sock_send(int s, const void* data, size_t length, int flags);
long sock_recv(int s, void* buffer, size_t size, int flags);

// sockaddr conversions. peer_from_sockaddr gives false for a family other
// than IPv4 and IPv6 (address unspecified, port 0).
bool peer_from_sockaddr(const sockaddr* sa, peer_addr_t* address, int* port);
// Fills *ss for address and port: sockaddr_in for a mapped address, else
// sockaddr_in6. Returns the length of the filled sockaddr.
socklen_t peer_to_sockaddr(const peer_addr_t* address, int port, sockaddr_storage* ss);

// Byte order of the 64-bit fields of protocol records (big-endian on the wire).
inline uint64_t htonll(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}
inline uint64_t ntohll(uint64_t v) { return htonll(v); }
inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

// The system's resolver, replaceable for tests.
struct resolver_result_t {
  int family;          // AF_INET, AF_INET6 or another family (skipped)
  uint8_t bytes[16];   // four bytes for AF_INET, sixteen for AF_INET6
};
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // This machine's name as the system reports it; false when unavailable.
  virtual bool host_name(std::string* name) = 0;
  // Looks up the name with no restriction of family or socket type; returns 0
  // with the results in the resolver's order, or an EAI_* code.
  virtual int lookup(const char* host, std::vector<resolver_result_t>* results) = 0;
};
// Installs a resolver (null: the system's gethostname/getaddrinfo). Returns
// the one that was installed before. The resolver stays owned by the caller.
HostResolver* resolver_set(HostResolver* resolver);
