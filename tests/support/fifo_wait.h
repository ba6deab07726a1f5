// Bounded runs of steps that may open a FIFO: a step that waits in the open
// for the FIFO's other end is released by opening that end, so a test of
// "never waits on a FIFO" fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace xrfs_test {

// Runs step in a thread and waits up to five seconds for it; when it has not
// ended by then, the FIFO at fifo is opened at both ends: a reader, held
// until the step ends, releases a waiting writer (and takes what it
// writes); a writer, closed at once, releases a waiting reader, which then
// reads the end of the stream. True when the step ended in time.
inline bool ends_without_fifo_peer(const std::string& fifo, const std::function<void()>& step) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread t([&] {
    step();
    finished.set_value();
  });
  const bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  int reader = -1;
  if (!in_time) {
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  t.join();
  if (reader >= 0) close(reader);
  return in_time;
}

}  // namespace xrfs_test
