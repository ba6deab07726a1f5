// Request journal; see journal.h.
#include "standins/cluster/journal.h"

#include <chrono>

namespace xrpeer {

// The time is taken before the lock, so with several threads the list order follows lock order and
// usec need not rise along the list.
void Journal::add(uint64_t connection, Channel channel, int command, std::string key) {
  JournalEntry e;
  e.connection = connection;
  e.channel = channel;
  e.command = command;
  e.key = std::move(key);
  e.usec = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(e));
}

// This copies the entries under the lock, so callers can iterate while other threads add entries.
std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// A negative command matches every command of the channel.
std::vector<JournalEntry> Journal::find(Channel channel, int command) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JournalEntry> out;
  for (const auto& e : entries_)
    if (e.channel == channel && (command < 0 || e.command == command)) out.push_back(e);
  return out;
}

size_t Journal::count(Channel channel, int command) const { return find(channel, command).size(); }

// This compares keys on find's copy, after the lock is released.
bool Journal::has(Channel channel, int command, const std::string& key) const {
  for (const auto& e : find(channel, command))
    if (e.key == key) return true;
  return false;
}

void Journal::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

const char* channel_name(Channel channel) {
  switch (channel) {
    case Channel::PortMapper:
      return "pmap";
    case Channel::NameServer:
      return "ns";
    case Channel::NameServerBare:
      return "ns-bare";
    case Channel::Auth:
      return "auth";
    case Channel::Connection:
      return "conn";
    case Channel::Fsm:
      return "fsm";
  }
  // This is reached only for a value outside the enumerators.
  return "?";
}

}  // namespace xrpeer
