// The configuration-folder watcher's worker: inotify plus a wake-up event.
#include "inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

struct InotifyFolderWatcher::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool stopping = false;  // set by stop(); no signal is emitted afterwards
  bool finished = false;  // set by the worker as its last act
  int wake_fd = -1;       // eventfd written by stop()
  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }
};

namespace {

// What the watch asks to hear of: entries created, deleted or renamed, their
// attributes, sizes and write times.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Arms the watch; -1 when the folder cannot be watched.
int open_watch(const std::string& folder) {
  std::string host;
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return -1;
  if (!winsim::host_path(folder, &host) ||
      inotify_add_watch(fd, host.c_str(), kWatchMask | IN_ONLYDIR) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The worker: owns fd (the armed watch, or -1 when arming failed).
void run_watch(InotifyFolderWatcher* owner, std::shared_ptr<InotifyFolderWatcher::State> state,
               int fd) {
  auto report = [&](const char* text) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->stopping) emit owner->failed(QString::fromLatin1(text));
  };
  if (fd < 0) {
    report("Refresh thread FindFirstChangeNotification error");
  } else {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) break;
      }
      if (n < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        report("Refresh thread unexpected wait status");
        break;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      // Take every pending event: one burst is one refresh.
      bool failed = false;
      for (;;) {
        ssize_t got = read(fd, events, sizeof events);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        failed = !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) break;
        emit owner->changed();
      }
      if (failed) break;  // the watch cannot be re-armed
    }
  }
  if (fd >= 0) close(fd);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->finished = true;
  state->ended.notify_all();
}

}  // namespace

InotifyFolderWatcher::~InotifyFolderWatcher() { stop(15000); }

int InotifyFolderWatcher::start(const std::string& folder) {
  if (running()) return ERROR_ALREADY_EXISTS;
  if (thread_.joinable()) thread_.join();  // a worker that ended on its own
  auto state = std::make_shared<State>();
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return static_cast<int>(winsim::win32_from_errno(errno));
  // The watch is armed before start returns, so no change made after it is
  // missed; a folder that cannot be watched is reported by the worker.
  int fd = open_watch(folder);
  try {
    thread_ = std::thread(run_watch, this, state, fd);
  } catch (const std::system_error&) {
    if (fd >= 0) close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  state_ = std::move(state);
  return 0;
}

bool InotifyFolderWatcher::running() const {
  if (!state_ || !thread_.joinable()) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->finished;
}

bool InotifyFolderWatcher::stop(int wait_ms) {
  if (!state_) return true;
  std::shared_ptr<State> state = std::move(state_);
  bool ended;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    uint64_t one = 1;
    ssize_t w = write(state->wake_fd, &one, sizeof one);
    (void)w;  // a full counter is still readable, which is all the worker needs
    ended = state->ended.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                  [&] { return state->finished; });
  }
  if (ended) {
    thread_.join();
  } else {
    // The worker keeps its share of the state and ends on its own; it emits
    // nothing more.
    thread_.detach();
  }
  return ended;
}
