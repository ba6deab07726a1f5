// A child forked while another thread of its parent is connecting owns
// none of its parent's connections: the connection being made is the
// parent's, and a copy kept in the child holds it open at the peer after
// the parent has let it go.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "hy_env.h"

namespace hy_test {
namespace {

// Descriptors of this process connected to the stand-in's port mapper or
// name server (the client's side of a connection).
int client_sockets() {
  const int ports[] = {peer().pmap_port(), peer().ns_port()};
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
    sockaddr_storage peer_addr{};
    socklen_t len = sizeof peer_addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer_addr), &len) != 0) continue;
    int port = 0;
    if (peer_addr.ss_family == AF_INET)
      port = ntohs(reinterpret_cast<sockaddr_in*>(&peer_addr)->sin_port);
    else if (peer_addr.ss_family == AF_INET6)
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer_addr)->sin6_port);
    for (int p : ports)
      if (port == p) ++n;
  }
  closedir(dir);
  return n;
}

bool wait_until(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class ForkInFlight : public HyTest {};

TEST_F(ForkInFlight, ChildForkedDuringAConnectKeepsNoCopyOfTheConnection) {
  ASSERT_EQ(client_sockets(), 0);
  // The host is frozen: a connect waits for its greeting with its
  // connection open.
  peer().freeze(true);
  std::thread connecting([] {
    char err[128] = "";
    int h = HYAdmin_NSConnect("127.0.0.1", err);
    if (h >= 0) HYAdmin_NSDisconnect(h);
  });
  const bool open = wait_until([] { return client_sockets() > 0; }, 3000);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    const int n = client_sockets();
    (void)!write(report[1], &n, sizeof n);
    _exit(0);
  }
  int in_child = -1;
  if (child > 0) {
    (void)!read(report[0], &in_child, sizeof in_child);
    waitpid(child, nullptr, 0);
  }
  peer().freeze(false);
  connecting.join();
  ASSERT_TRUE(open) << "the connect never opened its connection";
  ASSERT_GT(child, 0);
  EXPECT_EQ(in_child, 0) << "the forked child holds copies of its parent's connection in progress";
}

}  // namespace
}  // namespace hy_test
