// Private network namespaces for the three-host cluster tests.
//
// Before main, the test process moves into a network namespace of its own
// (as root directly; otherwise, or when that is refused, inside a user
// namespace that maps the caller to root), so that the bridge, the links and
// the addresses the tests make exist only there and vanish with the process,
// whatever way it ends. Each host of the cluster is a further namespace made
// by a short-lived thread and held by a descriptor; threads that must act
// on a host (its peer's listeners, a client running "on" that host) enter it
// with setns, which changes the network namespace of the calling thread
// only. Nothing is named in /var/run/netns, so a killed run leaves nothing
// behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cluster_test {

// True when the process runs in its own network namespace; otherwise false
// with the kernel's refusal in *why.
bool private_network(std::string* why);

// A network namespace held by a descriptor; it ends when the last holder (the
// descriptor, a thread inside it, a socket of it) is gone.
class NetNs {
 public:
  // A new, empty namespace (only a down loopback). Null with *error on failure.
  static std::unique_ptr<NetNs> create(std::string* error);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  int fd() const { return fd_; }

 private:
  explicit NetNs(int fd) : fd_(fd) {}
  int fd_;
};

// Runs fn on a thread inside ns (null: the process's own namespace) and waits
// for it. Threads that fn starts stay in that namespace.
void run_in(const NetNs* ns, const std::function<void()>& fn);

// The path of iproute2's ip, or empty when it is not installed.
const std::string& ip_program();

// Runs "ip ARGS..." inside ns (null: the process's own namespace). In ARGS,
// "{target}" stands for a path naming the namespace `target`, for "netns".
// False with the command and its output in *error when it fails.
bool ip(const NetNs* ns, const std::vector<std::string>& args, std::string* error,
        const NetNs* target = nullptr);

}  // namespace cluster_test
