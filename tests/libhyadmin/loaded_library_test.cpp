// The shared library as an outside program meets it: loaded with dlopen,
// its exports called through dlsym, the process forked after connecting and
// the library unloaded with dlclose.
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "hy_env.h"
#include "common/proto/nsreq.h"
#include "libhyadmin/hyadmin.h"

namespace {

using namespace hy_test;

// libhyadmin.so loaded afresh by this test, its exports looked up by name.
struct LoadedAdmin {
  LoadedAdmin() : so(dlopen(HYADMIN_SO_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  // Every load is matched by its unload, as a program's is: a load left open
  // would keep the library mapped under a later test's unload.
  ~LoadedAdmin() {
    if (so && teardown) teardown();
    if (so) dlclose(so);
  }
  template <typename F>
  F sym(const char* name) {
    return so ? reinterpret_cast<F>(dlsym(so, name)) : nullptr;
  }
  bool ready() const {
    return so && init && teardown && ns_connect && ns_disconnect && name2handle && list_fsm &&
           list_local;
  }

  void* so;
  int (*init)() = sym<int (*)()>("HYAdmin_Init");
  int (*teardown)() = sym<int (*)()>("HYAdmin_Teardown");
  int (*ns_connect)(const char*, char*) = sym<int (*)(const char*, char*)>("HYAdmin_NSConnect");
  int (*ns_disconnect)(int) = sym<int (*)(int)>("HYAdmin_NSDisconnect");
  int (*name2handle)(const char*) = sym<int (*)(const char*)>("HYAdmin_NSName2Handle");
  int (*list_fsm)(int, int, FsmEntry*, char*) =
      sym<int (*)(int, int, FsmEntry*, char*)>("HYAdmin_NSListFsm");
  int (*list_local)(int, int, LocalFsmEntry*, char*) =
      sym<int (*)(int, int, LocalFsmEntry*, char*)>("HYAdmin_NSListLocalFsm");
};

// Sockets of this process connected to the stand-in's name server (the
// stand-in's own ends, in this process too, have that port as local port).
int sockets_to_name_server() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    int port = -1;
    if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (port == peer().ns_port()) ++n;
  }
  return n;
}

size_t pmap_connections() {
  size_t n = 0;
  for (const auto& e : peer().journal().find(xrpeer::Channel::Connection))
    if (e.key == "pmap") ++n;
  return n;
}

// Waits up to limit for the child to end: its exit status, or -1 when it
// still runs (it is then killed).
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

using LoadedLibraryTest = HyTest;

// A program forks while another of its threads is connecting to a host that
// does not answer yet. The child owns no connect in progress: ending its use
// of the library (as exit does when it unloads the library), or asking for a
// handle, must return, not wait for a thread that only the parent has.
TEST_F(LoadedLibraryTest, ForkedChildIsNotHeldByParentThreadsConnect) {
  LoadedAdmin lib;
  ASSERT_TRUE(lib.ready()) << dlerror();
  lib.init();
  // The connect waits seconds for the frozen port mapper's greeting.
  peer().freeze(true);
  const size_t before = pmap_connections();
  std::thread connecting([&] {
    char err[ADMIN_CONNECT_TEXT_SIZE] = "";
    int h = lib.ns_connect("127.0.0.1", err);
    if (h >= 0) lib.ns_disconnect(h);
  });
  // The port mapper has the connection: the connect is under way.
  for (int i = 0; i < 500 && pmap_connections() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(pmap_connections(), before);

  struct Case {
    const char* what;
    void (*act)(LoadedAdmin&);
  };
  const Case cases[] = {
      {"HYAdmin_Teardown (run by exit as the library unloads)", [](LoadedAdmin& l) { l.teardown(); }},
      {"HYAdmin_NSName2Handle", [](LoadedAdmin& l) { l.name2handle("127.0.0.1"); }},
  };
  // Every child is forked while the connect is still under way.
  pid_t pids[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      cases[i].act(lib);
      _exit(0);
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_GT(pids[i], 0);
    EXPECT_EQ(wait_child(pids[i], std::chrono::seconds(3)), 0)
        << "a forked child's " << cases[i].what << " never returned";
  }
  peer().freeze(false);
  connecting.join();
}

// A child forked after the parent connected makes a request on the handle
// it inherited, and the name server takes longer than the time-out to
// answer it. The parent's connection is the parent's: its next request is
// answered.
TEST_F(LoadedLibraryTest, ForkedChildsRequestLeavesParentsConnection) {
  LoadedAdmin lib;
  ASSERT_TRUE(lib.ready()) << dlerror();
  lib.init();
  char err[ADMIN_TEXT_SIZE] = "";
  const int h = lib.ns_connect("127.0.0.1", err);
  ASSERT_GE(h, 0) << err;
  change_knob(PM_MSG_LOCAL_ENTRY, [](xrpeer::CommandKnob& k) { k.delay_ms = 3000; });

  pid_t pid = fork();
  if (pid == 0) {
    LocalFsmEntry entry;
    char text[ADMIN_TEXT_SIZE] = "";
    lib.list_local(h, 0, &entry, text);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_child(pid, std::chrono::seconds(10)), 0);

  FsmEntry entry;
  const int rc = lib.list_fsm(h, 0, &entry, err);
  EXPECT_TRUE(rc == ADMIN_OK || rc == ADMIN_END_OF_LIST)
      << "the parent's request failed after its child's: " << rc << " " << err;
  lib.ns_disconnect(h);
}

// A child forked while another thread of the parent is in a request on h:
// the request's connection (and the slot's lock) stay the parent's. The
// child's own request on the handle it inherited fails at once rather than
// wait for a thread it does not have; a connect to the same host gives the
// child a connection of its own, which answers; the parent's request ends
// as it would have.
TEST_F(LoadedLibraryTest, ForkedChildOwnsNoneOfItsParentsConnections) {
  LoadedAdmin lib;
  ASSERT_TRUE(lib.ready()) << dlerror();
  lib.init();
  char err[ADMIN_TEXT_SIZE] = "";
  const int h = lib.ns_connect("127.0.0.1", err);
  ASSERT_GE(h, 0) << err;
  change_knob(PM_MSG_LOCAL_ENTRY, [](xrpeer::CommandKnob& k) { k.delay_ms = 1500; });
  setenv("TIMEDWAIT_VALUE", "5", 1);
  std::atomic<int> parent_rc{-100};
  std::thread busy([&] {
    LocalFsmEntry entry;
    char text[ADMIN_TEXT_SIZE] = "";
    parent_rc = lib.list_local(h, 0, &entry, text);
  });
  // The request is under way (the name server has it).
  for (int i = 0; i < 500 && ns_count(PM_MSG_LOCAL_ENTRY) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(ns_count(PM_MSG_LOCAL_ENTRY), 0u);

  pid_t pid = fork();
  if (pid == 0) {
    FsmEntry entry;
    char text[ADMIN_TEXT_SIZE] = "";
    // 10: the inherited handle answered (it must not be); 11: refused
    // without a connection of the child's own.
    if (lib.list_fsm(h, 0, &entry, text) >= 0) _exit(10);
    const int own = lib.ns_connect("127.0.0.1", text);
    if (own != h) _exit(11);
    const int rc = lib.list_fsm(own, 0, &entry, text);
    _exit(rc == ADMIN_OK || rc == ADMIN_END_OF_LIST ? 0 : 12);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_child(pid, std::chrono::seconds(4)), 0);
  busy.join();
  EXPECT_EQ(parent_rc.load(), ADMIN_END_OF_LIST) << "the parent's request was cut";
  change_knob(PM_MSG_LOCAL_ENTRY, [](xrpeer::CommandKnob& k) { k.delay_ms = 0; });
  FsmEntry entry;
  const int rc = lib.list_fsm(h, 0, &entry, err);
  EXPECT_TRUE(rc == ADMIN_OK || rc == ADMIN_END_OF_LIST) << rc << " " << err;
  setenv("TIMEDWAIT_VALUE", "1", 1);
}

// Children forked while another thread of the parent writes trace lines:
// each child's own trace line (a handle out of range is traced, with no
// library lock held) is written, not waited on for ever.
TEST_F(LoadedLibraryTest, ForkedChildTracesWhileItsParentTraces) {
  LoadedAdmin lib;
  ASSERT_TRUE(lib.ready()) << dlerror();
  lib.init();
  auto trace_one = [&] {
    FsmEntry entry;
    char text[ADMIN_TEXT_SIZE] = "";
    lib.list_fsm(ADMIN_MAX_CONNECTIONS + 5, 0, &entry, text);
  };
  std::atomic<bool> done{false};
  std::thread tracing([&] {
    while (!done) trace_one();
  });
  int hung = 0;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      trace_one();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    if (wait_child(pid, std::chrono::seconds(3)) != 0) ++hung;
  }
  done = true;
  tracing.join();
  EXPECT_EQ(hung, 0) << "children that never wrote their trace line";
}

// A program loads the library, connects and unloads it again on the same
// thread. Unloading gives back the connections: none stays open to the
// name server.
TEST_F(LoadedLibraryTest, UnloadClosesConnections) {
  const int open_before = sockets_to_name_server();
  {
    LoadedAdmin lib;
    ASSERT_TRUE(lib.ready()) << dlerror();
    lib.init();
    char err[ADMIN_CONNECT_TEXT_SIZE] = "";
    ASSERT_GE(lib.ns_connect("127.0.0.1", err), 0) << err;
    ASSERT_EQ(sockets_to_name_server(), open_before + 1);
    // Unloaded with its connection open, as the library's unload handler
    // expects: the handle is not disconnected first.
    lib.teardown = nullptr;
    ASSERT_EQ(dlclose(lib.so), 0) << dlerror();
    lib.so = nullptr;
  }
  EXPECT_EQ(sockets_to_name_server(), open_before)
      << "a connection stayed open after the library was unloaded";
}

// Another thread of the program is in a request to a name server that has
// stopped answering when the program ends its use of the library:
// HYAdmin_Teardown, which exit and unloading run, gives the connections back
// without waiting for the peer to answer or for the request's time-out.
TEST_F(LoadedLibraryTest, TeardownDoesNotWaitForFrozenPeer) {
  LoadedAdmin lib;
  ASSERT_TRUE(lib.ready()) << dlerror();
  lib.init();
  // The request's time-out, well beyond what an exit may wait.
  setenv("TIMEDWAIT_VALUE", "8", 1);
  char err[ADMIN_TEXT_SIZE] = "";
  const int h = lib.ns_connect("127.0.0.1", err);
  ASSERT_GE(h, 0) << err;
  peer().freeze(true);
  std::atomic<bool> asking{false};
  std::thread worker([&] {
    char text[ADMIN_TEXT_SIZE] = "";
    FsmEntry entry;
    asking = true;
    lib.list_fsm(h, 0, &entry, text);
  });
  // The worker waits on the peer: its request has had ample time to go out
  // (a frozen name server notes a request only once it thaws).
  for (int i = 0; i < 500 && !asking; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asking);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto start = std::chrono::steady_clock::now();
  lib.teardown();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(2))
      << "HYAdmin_Teardown waited " << std::chrono::duration<double>(waited).count()
      << " s for the frozen peer";
  peer().freeze(false);
  worker.join();
  setenv("TIMEDWAIT_VALUE", "1", 1);
}

// A program loads the library, starts it and unloads it, again and again
// (each time from a thread that has ended by the unload, so the library is
// really unloaded). Each unload gives back what the load took: no
// descriptor of the trace log stays open.
TEST_F(LoadedLibraryTest, UnloadGivesBackTheTraceLog) {
  const std::string command = std::string(HYADMIN_UNLOAD_CYCLES_PATH) + " " HYADMIN_SO_PATH " 8";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  int log_fds = -1, mapped = -1, fds = -1;
  const int fields = fscanf(out, "log_fds=%d mapped=%d fds=%d", &log_fds, &mapped, &fds);
  ASSERT_EQ(pclose(out), 0);
  ASSERT_EQ(fields, 3);
  ASSERT_EQ(mapped, 0) << "the library was not unloaded";
  EXPECT_EQ(log_fds, 0) << "descriptors of the trace log left open after 8 loads and unloads";
  EXPECT_EQ(fds, 0) << "descriptors of any kind left open after 8 loads and unloads";
}

}  // namespace
