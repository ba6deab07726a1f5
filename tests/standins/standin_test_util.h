// Raw loopback client calls shared by the stand-in tests: connect to a
// listener and read what it sends. The returned descriptor is the caller's
// to close; nothing here keeps state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace standin_test {

// Connects to the loopback address of family; -1 when refused.
inline int connect_to(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads up to n bytes, waiting at most ms for each piece; returns the count
// (less on close or time-out).
inline size_t read_some(int fd, uint8_t* buf, size_t n, int ms = 2000) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace standin_test
