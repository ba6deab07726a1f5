// Poll sets and win_poll over loopback sockets and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/base/alloc.h"
#include "common/net/peeraddr.h"
#include "common/net/poll.h"
#include "net_fakes.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

using net_test::addr;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  operator int() const { return fd; }
};

// A connected pair of loopback TCP sockets.
struct TcpPair {
  Fd client, server;
  TcpPair() {
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    int port = sock_bind_range(&listener.fd, nullptr, 0, 0);
    EXPECT_GT(port, 0);
    EXPECT_EQ(listen(listener, 1), 0);
    peer_addr_t lo = addr("127.0.0.1");
    int error = 0;
    client.fd = tcp_connect_addr(&lo, port, &error);
    server.fd = sock_accept(listener, nullptr, nullptr);
    EXPECT_GE(client.fd, 0);
    EXPECT_GE(server.fd, 0);
  }
};

int poll_one(int fd, int16_t events, int ms, int* revents) {
  poll_entry_t e{fd, events, 0x7777};
  int n = win_poll(&e, 1, ms);
  *revents = e.revents;
  return n;
}

// ---- Poll sets ----

TEST(PollSet, FixedSetAddsOrUpdates) {
  poll_entry_t array[POLL_FIXED_FDS];
  poll_set_t set;
  poll_set_fixed_init(&set, array);
  EXPECT_EQ(set.polltype, POLL_FIXED);
  EXPECT_EQ(set.maxfds, 4u);

  poll_entry_t* e = poll_set_add(7, WPOLL_READ, &set);
  ASSERT_NE(e, nullptr);
  e->revents = WPOLL_READ;
  EXPECT_EQ(poll_revents(7, &set), WPOLL_READ);
  EXPECT_EQ(poll_set_add(7, WPOLL_WRITE, &set), e);  // the same entry, new events
  EXPECT_EQ(set.nfds, 1u);
  EXPECT_EQ(e->events, WPOLL_WRITE);
  EXPECT_EQ(e->revents, 0);

  e->revents = WPOLL_EXCEPT;
  EXPECT_EQ(poll_revents_clear(7, &set), WPOLL_EXCEPT);
  EXPECT_EQ(poll_revents(7, &set), 0);
  EXPECT_EQ(poll_revents(8, &set), 0);
  EXPECT_EQ(poll_set_find(8, &set), nullptr);

  // Events are 16-bit values widened with their sign.
  poll_set_add(9, int16_t(-1), &set);
  EXPECT_EQ(poll_set_find(9, &set)->events, -1);
  poll_set_events(WPOLL_READ, &set);
  EXPECT_EQ(poll_set_find(7, &set)->events, WPOLL_READ);
  EXPECT_EQ(poll_set_find(9, &set)->events, WPOLL_READ);
}

TEST(PollSetDeathTest, FullFixedSetIsABrokenAssertion) {
  poll_entry_t array[POLL_FIXED_FDS];
  poll_set_t set;
  poll_set_fixed_init(&set, array);
  for (int fd = 0; fd < 4; ++fd) poll_set_add(fd, WPOLL_READ, &set);
  poll_set_add(2, WPOLL_WRITE, &set);  // an update needs no room
  EXPECT_DEATH(poll_set_add(4, WPOLL_READ, &set), "q->d.nfds < q->d.maxfds.*pollutil, line 187");
  EXPECT_DEATH(poll_set_add_dynamic(4, WPOLL_READ, &set), "d->polltype == POLL_DYNAMIC");
}

TEST(PollSet, DynamicSetGrowsBySixtyFour) {
  poll_set_t set;
  ASSERT_EQ(poll_set_init(&set), 0);
  EXPECT_EQ(set.polltype, POLL_DYNAMIC);
  EXPECT_EQ(set.maxfds, 64u);
  for (int fd = 100; fd < 164; ++fd) ASSERT_EQ(poll_set_add_dynamic(fd, WPOLL_READ, &set), 0);
  EXPECT_EQ(set.maxfds, 64u);
  ASSERT_EQ(poll_set_add_dynamic(164, WPOLL_WRITE, &set), 0);
  EXPECT_EQ(set.maxfds, 128u);
  EXPECT_EQ(set.nfds, 65u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(set.entries[i].fd, 100 + i);
  EXPECT_EQ(set.entries[64].events, WPOLL_WRITE);
  EXPECT_EQ(set.entries[65].fd, 0);  // the new room is zeroed

  // A set that cannot grow stays as it was.
  for (int fd = 165; fd < 228; ++fd) ASSERT_EQ(poll_set_add_dynamic(fd, WPOLL_READ, &set), 0);
  poll_entry_t* before = set.entries;
  alloc_fail_next_for_test(1);
  EXPECT_EQ(poll_set_add_dynamic(999, WPOLL_READ, &set), -1);
  EXPECT_EQ(set.entries, before);
  EXPECT_EQ(set.maxfds, 128u);
  EXPECT_EQ(set.nfds, 128u);
  // An update of a present descriptor still works.
  EXPECT_EQ(poll_set_add_dynamic(120, WPOLL_WRITE, &set), 0);

  poll_set_free(&set);
  EXPECT_EQ(set.entries, nullptr);
  EXPECT_EQ(set.nfds, 0u);
  EXPECT_EQ(set.maxfds, 0u);
  // A freed set grows afresh instead of writing through null.
  EXPECT_EQ(poll_set_add_dynamic(5, WPOLL_READ, &set), 0);
  EXPECT_EQ(set.maxfds, 64u);
  poll_set_free(&set);

  alloc_fail_next_for_test(1);
  EXPECT_EQ(poll_set_init(&set), -1);
}

TEST(PollSet, RemoveKeepsTheOrder) {
  poll_entry_t array[POLL_FIXED_FDS];
  poll_set_t set;
  poll_set_fixed_init(&set, array);
  poll_set_add(10, WPOLL_READ, &set);
  poll_set_add(11, WPOLL_WRITE, &set);
  poll_set_add(12, WPOLL_READ, &set);
  array[2].revents = WPOLL_READ;
  poll_set_remove(11, &set);
  ASSERT_EQ(set.nfds, 2u);
  EXPECT_EQ(array[0].fd, 10);
  EXPECT_EQ(array[1].fd, 12);
  EXPECT_EQ(array[1].revents, WPOLL_READ);
  EXPECT_EQ(array[2].events, 0);
  EXPECT_EQ(array[2].revents, 0);
  poll_set_remove(99, &set);  // absent: nothing changes
  EXPECT_EQ(set.nfds, 2u);
  poll_set_remove(12, &set);
  poll_set_remove(10, &set);
  EXPECT_EQ(set.nfds, 0u);

  // Freeing a fixed set leaves the caller's array alone.
  poll_set_add(10, WPOLL_READ, &set);
  poll_set_free(&set);
  EXPECT_EQ(array[0].fd, 10);
}

// ---- win_poll ----

TEST(WinPoll, ReadableWritableAndTimeOut) {
  TcpPair p;
  int rev = -1;
  EXPECT_EQ(poll_one(p.server, WPOLL_READ, 0, &rev), 0);
  EXPECT_EQ(rev, 0);
  EXPECT_EQ(poll_one(p.client, WPOLL_WRITE, 0, &rev), 1);
  EXPECT_EQ(rev, WPOLL_WRITE);
  // Wanting both on an idle connected socket: writable only.
  EXPECT_EQ(poll_one(p.client, WPOLL_READ | WPOLL_WRITE, 0, &rev), 1);
  EXPECT_EQ(rev, WPOLL_WRITE);

  ASSERT_EQ(sock_send(p.client, "x", 1, 0), 1);
  EXPECT_EQ(poll_one(p.server, WPOLL_READ, -1, &rev), 1);
  EXPECT_EQ(rev, WPOLL_READ);

  // A set over several sockets counts the entries with results; the same
  // descriptor in two entries answers each for what it wants.
  poll_entry_t entries[3] = {{p.server, WPOLL_READ, 0}, {p.client, WPOLL_READ, 0},
                             {p.server, WPOLL_WRITE, 0}};
  EXPECT_EQ(win_poll(entries, 3, 100), 2);
  EXPECT_EQ(entries[0].revents, WPOLL_READ);
  EXPECT_EQ(entries[1].revents, 0);
  EXPECT_EQ(entries[2].revents, WPOLL_WRITE);
}

TEST(WinPoll, TimeOutWaitsAboutTheTimeGiven) {
  TcpPair p;
  int rev = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poll_one(p.server, WPOLL_READ, 50, &rev), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 2000);
}

TEST(WinPoll, PeerCloseIsReadable) {
  TcpPair p;
  p.client.reset();
  int rev = -1;
  EXPECT_EQ(poll_one(p.server, WPOLL_READ, 1000, &rev), 1);
  EXPECT_EQ(rev, WPOLL_READ);
  char c;
  EXPECT_EQ(sock_recv(p.server, &c, 1, 0), 0);

  // A hang-up with nothing to read (POLLHUP alone, as a stream socket that
  // was never connected shows) reads as readable too.
  Fd idle(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(poll_one(idle, WPOLL_READ, 1000, &rev), 1);
  EXPECT_EQ(rev, WPOLL_READ);
}

// A connect that fails is select's exception set, whichever bit is wanted.
TEST(WinPoll, RefusedNonBlockingConnectIsExceptional) {
  for (int16_t want : {WPOLL_WRITE, WPOLL_READ, WPOLL_EXCEPT}) {
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    int port = sock_bind_range(&probe.fd, nullptr, 0, 0);
    probe.reset();  // nobody listens there any more

    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_storage ss;
    peer_addr_t lo = addr("127.0.0.1");
    socklen_t len = peer_to_sockaddr(&lo, port, &ss);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    int rev = -1;
    EXPECT_EQ(poll_one(s, want, 1000, &rev), 1) << "want " << want;
    EXPECT_EQ(rev, WPOLL_EXCEPT) << "want " << want;
  }
}

// A connection that its peer resets is readable and writable, as select
// reports it, not exceptional: the receive then fails with 10054. This holds
// for the connecting and the accepting side alike.
TEST(WinPoll, PeerResetIsReadableNotExceptional) {
  for (bool accepted_side : {false, true}) {
    SCOPED_TRACE(accepted_side ? "accepted socket" : "connected socket");
    TcpPair p;
    Fd& victim = accepted_side ? p.server : p.client;
    Fd& resetter = accepted_side ? p.client : p.server;
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(resetter, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    resetter.reset();

    int rev = -1;
    EXPECT_EQ(poll_one(victim, WPOLL_READ, 1000, &rev), 1);
    EXPECT_EQ(rev, WPOLL_READ);
    EXPECT_EQ(poll_one(victim, WPOLL_WRITE, 1000, &rev), 1);
    EXPECT_EQ(rev, WPOLL_WRITE);
    char c;
    SetLastError(0);
    EXPECT_EQ(sock_recv(victim, &c, 1, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
  }
}

TEST(WinPoll, ClosedDescriptorIsNotASocket) {
  TcpPair p;
  ASSERT_EQ(sock_send(p.client, "x", 1, 0), 1);
  int closed = dup(p.client);
  close(closed);
  poll_entry_t entries[3] = {{p.server, WPOLL_READ, 0}, {closed, WPOLL_READ, 0},
                             {-1, WPOLL_WRITE, 0}};
  EXPECT_EQ(win_poll(entries, 2, -1), 1);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_EQ(entries[1].revents, WPOLL_NOTSOCK);
  EXPECT_EQ(win_poll(entries, 3, -1), 2);
  EXPECT_EQ(entries[2].revents, WPOLL_NOTSOCK);
  // An entry that wants nothing is not waited on.
  entries[1].events = 0;
  entries[2].events = 0;
  EXPECT_EQ(win_poll(entries, 3, 1000), 1);
  EXPECT_EQ(entries[0].revents, WPOLL_READ);
  EXPECT_EQ(entries[1].revents, 0);

  // Once the wait has failed, every entry is probed: the closed descriptor
  // that wants nothing and a descriptor that is no socket are marked too,
  // the live socket is not.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  poll_entry_t probed[4] = {{p.server, WPOLL_READ, 0}, {closed, 0, 0}, {r, WPOLL_READ, 0},
                            {-1, WPOLL_READ, 0}};
  EXPECT_EQ(win_poll(probed, 4, -1), 3);
  EXPECT_EQ(probed[0].revents, 0);
  EXPECT_EQ(probed[1].revents, WPOLL_NOTSOCK);
  EXPECT_EQ(probed[2].revents, WPOLL_NOTSOCK);
  EXPECT_EQ(probed[3].revents, WPOLL_NOTSOCK);
}

// The wait for descriptors the caller has just used as sockets gives what
// win_poll gives for every state of a connection, without win_poll's call
// per entry that tells a socket from a pipe or a file; a descriptor closed
// since still fails the wait.
TEST(WinPoll, SocketsWaitGivesWinPollResults) {
  enum State { kIdle, kPending, kPeerClosed, kPeerReset };
  for (State state : {kIdle, kPending, kPeerClosed, kPeerReset}) {
    SCOPED_TRACE("state " + std::to_string(state));
    TcpPair p;
    if (state == kPending) {
      ASSERT_EQ(sock_send(p.client, "x", 1, 0), 1);
    }
    if (state == kPeerReset) {
      linger hard{1, 0};
      ASSERT_EQ(setsockopt(p.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    if (state == kPeerClosed || state == kPeerReset) p.client.reset();
    int rev = -1;
    if (state != kIdle) {
      ASSERT_EQ(poll_one(p.server, WPOLL_READ, 1000, &rev), 1);
    }
    for (int want : {int{WPOLL_READ}, int{WPOLL_WRITE}, WPOLL_READ | WPOLL_WRITE}) {
      poll_entry_t checked{p.server, want, 0}, known{p.server, want, 0x7777};
      EXPECT_EQ(win_poll_sockets(&known, 1, 0), win_poll(&checked, 1, 0)) << "want " << want;
      EXPECT_EQ(known.revents, checked.revents) << "want " << want;
    }
  }
  TcpPair p;
  int closed = dup(p.client);
  close(closed);
  poll_entry_t entries[2] = {{p.server, WPOLL_READ, 0}, {closed, WPOLL_READ, 0}};
  EXPECT_EQ(win_poll_sockets(entries, 2, -1), 1);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_EQ(entries[1].revents, WPOLL_NOTSOCK);
}

TEST(WinPoll, DescriptorsAbove1023Work) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit too low";
  TcpPair p;
  int high = dup2(p.server, 1500);
  ASSERT_EQ(high, 1500);
  Fd keep(high);
  ASSERT_EQ(sock_send(p.client, "x", 1, 0), 1);
  poll_set_t set;
  ASSERT_EQ(poll_set_init(&set), 0);
  poll_set_add_dynamic(p.client, WPOLL_READ, &set);
  poll_set_add_dynamic(high, WPOLL_READ, &set);
  EXPECT_EQ(poll_set_wait(&set, 1000), 1);
  EXPECT_EQ(poll_revents(high, &set), WPOLL_READ);
  poll_set_free(&set);
}

TEST(WinPoll, ArgumentErrors) {
  SetLastError(0);
  EXPECT_EQ(win_poll(nullptr, 1, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));
}

// With nothing to wait for (no entries, or entries that want no event) the
// wait fails at once with 10022, as select does with three empty sets,
// whatever the time limit: it is no sleep, and without a limit it would
// never end.
TEST(WinPoll, NothingToWaitForFailsAtOnce) {
  TcpPair p;
  const struct {
    const char* what;
    int count;
    int16_t events;
  } sets[] = {
      {"no entries", 0, WPOLL_READ},
      {"entries that want nothing", 2, 0},
  };
  for (const auto& set : sets) {
    for (int ms : {0, 200, -1}) {
      SCOPED_TRACE(std::string(set.what) + ", " + std::to_string(ms) + " ms");
      // Run in a thread of its own: a wait that never ends must fail the
      // test, not hang it (the thread is then left behind, blocked).
      struct result_t {
        std::atomic<bool> done{false};
        int n = 0;
        DWORD err = 0;
        poll_entry_t e[2];
      };
      auto r = std::make_shared<result_t>();
      r->e[0] = {p.server, set.events, 0x7777};
      r->e[1] = {p.client, set.events, 0x7777};
      const int count = set.count;
      std::thread([r, count, ms] {
        SetLastError(0);
        r->n = win_poll(r->e, count, ms);
        r->err = GetLastError();
        r->done = true;
      }).detach();
      for (int i = 0; i < 2000 && !r->done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(r->done.load()) << "the wait did not end";
      EXPECT_EQ(r->n, -1);
      EXPECT_EQ(r->err, static_cast<DWORD>(WSAEINVAL));
      if (count > 0) {
        EXPECT_EQ(r->e[0].revents, 0);
      }
    }
  }
}

TEST(WinPollDeathTest, MoreThan128EntriesIsABrokenAssertion) {
  static poll_entry_t entries[129];
  EXPECT_DEATH(win_poll(entries, 129, 0), "nfds <= FD_SETSIZE.*winpoll, line 58");
}

void on_signal(int) {}

TEST(WinPoll, InterruptedWaitGives10004) {
  struct sigaction sa{}, old{};
  sa.sa_handler = on_signal;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  TcpPair p;
  std::atomic<bool> done{false};
  pthread_t waiter = pthread_self();
  std::thread kicker([&] {
    while (!done.load()) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int rev = 0;
  SetLastError(0);
  int n = poll_one(p.server, WPOLL_READ, 10000, &rev);
  DWORD err = GetLastError();
  done = true;
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, static_cast<DWORD>(WSAEINTR));
}

}  // namespace
