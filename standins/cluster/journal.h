// The stand-in peer's request journal.
//
// Every record the stand-in receives is noted with its channel, its command
// or request code, a short key text and the time, so tests can ask what a
// client did ("no request 5 sent", "one connection for two connects").
// Thread-safety: every member may be called from any thread; one mutex guards
// the entry list. Queries return copies.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace xrpeer {

enum class Channel {
  PortMapper,      // a port-mapper query (command = program number's low 16 bits)
  NameServer,      // a framed name-server message (command @24)
  NameServerBare,  // a bare 1024-byte record (command @24)
  Auth,            // a step of the authentication exchange (command 19)
  Connection,      // a connection accepted (command = listener port)
  Fsm,             // a message to an FSM listener (command = request code)
};

struct JournalEntry {
  uint64_t connection = 0;  // connection number, from 1, per peer
  Channel channel = Channel::NameServer;
  int command = 0;
  std::string key;       // channel-specific: the name field, an auth outcome...
  uint64_t usec = 0;     // monotonic clock, microseconds
};

class Journal {
 public:
  void add(uint64_t connection, Channel channel, int command, std::string key);
  std::vector<JournalEntry> entries() const;
  // Entries of one channel, and of one command when command >= 0.
  std::vector<JournalEntry> find(Channel channel, int command = -1) const;
  size_t count(Channel channel, int command = -1) const;
  // True when an entry of the channel (and command) has this key.
  bool has(Channel channel, int command, const std::string& key) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<JournalEntry> entries_;  // grows without moving what it holds
};

const char* channel_name(Channel channel);

}  // namespace xrpeer
