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
int client_sockets(int other_port = -1) {
  const int ports[] = {peer().pmap_port(), peer().ns_port(), other_port};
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

// client_sockets(other_port) as a child forked now counts them; -1 when
// the fork fails.
int client_sockets_in_forked_child(int other_port = -1) {
  int report[2];
  if (pipe(report) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    const int n = client_sockets(other_port);
    (void)!write(report[1], &n, sizeof n);
    _exit(0);
  }
  int in_child = -1;
  if (child > 0) {
    (void)!read(report[0], &in_child, sizeof in_child);
    waitpid(child, nullptr, 0);
  }
  close(report[0]);
  close(report[1]);
  return in_child;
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

  const int in_child = client_sockets_in_forked_child();
  peer().freeze(false);
  connecting.join();
  ASSERT_TRUE(open) << "the connect never opened its connection";
  ASSERT_GE(in_child, 0) << "no child was forked";
  EXPECT_EQ(in_child, 0) << "the forked child holds copies of its parent's connection in progress";
}

// Every stage of a connect at which a child may be forked, with the
// parent's other connections open too: the child keeps a copy of none of
// them (the port-mapper query, the name server's greeting, the FSM's
// administration tap; the parent's connections to the name server and the
// FSM).
class ForkInFlightFsm : public FsmHyTest {};

TEST_F(ForkInFlightFsm, ChildForkedAtAnyStageOfAConnectKeepsNoConnectionOfItsParent) {
  const int fsm_port = fsm().port();
  struct Row {
    const char* what;
    std::function<void(bool)> freeze;
    std::function<void()> connect;
  } rows[] = {
      {"a name-server connect to a frozen host", [](bool on) { peer().freeze(on); },
       [] {
         char err[128] = "";
         const int h = HYAdmin_NSConnect("localhost", err);
         if (h >= 0) HYAdmin_NSDisconnect(h);
       }},
      {"an FSM connect to a frozen FSM", [this](bool on) { fsm().freeze(on); },
       [this] {
         FsmEntry e = entry();
         const int h = HYAdmin_FSMConnect(0, &e);
         if (h >= 0) HYAdmin_FSMDisconnect(h);
       }},
  };
  // The FSM connect makes a connection of its own, not a ping of the one
  // the fixture holds.
  ASSERT_EQ(HYAdmin_FSMDisconnect(fsm_), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int before = client_sockets(fsm_port);
    row.freeze(true);
    std::thread connecting(row.connect);
    const bool open = wait_until([&] { return client_sockets(fsm_port) > before; }, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int in_child = client_sockets_in_forked_child(fsm_port);
    row.freeze(false);
    connecting.join();
    EXPECT_TRUE(open) << "the connect never opened its connection";
    ASSERT_GE(in_child, 0) << "no child was forked";
    EXPECT_EQ(in_child, 0) << "the forked child holds copies of its parent's connections";
  }
}

}  // namespace
}  // namespace hy_test
