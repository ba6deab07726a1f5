// A peer that misbehaves with its replies: it stands between the library
// and the stand-in cluster, forwards every request, and sends the stand-in's
// reply as told for the next request that comes: twice in a row, in place of
// another one, late, or followed by a copy that goes out only once the next
// request has come; and it may change the reply's bytes first.
//
// It reads messages as the protocol frames them (the 24-byte header and the
// length it announces; a request without the frame's magic is a bare
// 1024-byte record, answered by one). One thread accepts and one serves each
// connection; all end with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hy_test {

enum class Mangle {
  None,
  Double,     // the reply and a copy of it, in one send
  Swap,       // the reply of the request before it on the connection instead
  Late,       // held until after the caller's time-out
  CopyLater,  // the reply now, and a copy of it just before the next reply
};

class ManglingPeer {
 public:
  // Listens on listen_host:listen_port (0: a free port) and forwards each
  // connection to 127.0.0.1:upstream_port.
  ManglingPeer(std::string listen_host, uint16_t listen_port, uint16_t upstream_port);
  ~ManglingPeer();
  ManglingPeer(const ManglingPeer&) = delete;
  ManglingPeer& operator=(const ManglingPeer&) = delete;

  // Binds and starts accepting; false with the reason.
  bool start(std::string* error);
  uint16_t port() const { return port_; }
  // How the reply of the next request (on any connection) is sent.
  void next(Mangle how);
  // Milliseconds a Late reply is held (after the caller's time-out).
  void set_late_ms(int ms) { late_ms_ = ms; }
  // Changes every reply before it is sent (null: none), for fields the
  // stand-in does not fill as a name server may; runs on the peer's threads.
  void edit(std::function<void(std::vector<uint8_t>& reply)> change);

 private:
  void accept_loop();
  void serve(int client);
  Mangle take_next();

  std::string listen_host_;
  uint16_t listen_port_;
  uint16_t upstream_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> late_ms_{1500};
  std::mutex mu_;
  std::deque<Mangle> plan_;
  std::function<void(std::vector<uint8_t>&)> edit_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A name-server handle of its own (host "localhost") whose connection runs
// through the peer: the port mapper names the name server's own port, so
// the slot's socket is replaced, as a reconnect would replace it, by a new
// connection to the peer. The handle, or -1.
int ns_handle_through(const ManglingPeer& in_between);

}  // namespace hy_test
