// The configuration-folder watcher's worker: inotify plus a wake-up event.
#include "inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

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
// attributes, sizes and write times, and the folder itself moved or removed.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The folders above it: moved or removed (the parent: also its entries, for
// one of the folder's name made, moved in or out, or removed).
constexpr uint32_t kAboveMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentMask = kAboveMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// How often a folder that is not there is looked for again.
constexpr int kRetryMs = 500;

// The watches of one folder, named by its path: the folder itself and every
// folder above it. A folder moved aside, removed, or put back (under any
// of the names above it) is followed: the watches are armed again by the
// path, so they are always on the folder the path names now.
class PathWatch {
 public:
  explicit PathWatch(std::string folder) : folder_(std::move(folder)) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    const size_t slash = folder_.rfind('/');
    leaf_ = slash == std::string::npos ? folder_ : folder_.substr(slash + 1);
  }
  ~PathWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens the inotify instance and arms the watches; false when the folder
  // cannot be watched.
  bool open() {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return fd_ >= 0 && arm();
  }
  int fd() const { return fd_; }
  bool armed() const { return folder_wd_ >= 0; }

  // Arms the watches on the folders the path names now and drops those on
  // folders it no longer names; true when the folder itself is watched.
  bool arm() {
    std::vector<int> now;
    folder_wd_ = inotify_add_watch(fd_, folder_.c_str(), kWatchMask | IN_ONLYDIR);
    if (folder_wd_ >= 0) now.push_back(folder_wd_);
    parent_wd_ = -1;
    std::string above = folder_;
    for (bool parent = true;; parent = false) {
      const size_t slash = above.rfind('/');
      if (slash == std::string::npos || above.size() == 1) break;
      above.resize(slash == 0 ? 1 : slash);
      const int wd = inotify_add_watch(fd_, above.c_str(), parent ? kParentMask : kAboveMask);
      if (wd < 0) continue;  // a folder above that cannot be watched: the rest still are
      if (parent) parent_wd_ = wd;
      if (std::find(now.begin(), now.end(), wd) == now.end()) now.push_back(wd);
    }
    for (int wd : wds_)
      if (std::find(now.begin(), now.end(), wd) == now.end()) inotify_rm_watch(fd_, wd);
    wds_ = std::move(now);
    return armed();
  }

  // Reads every pending event. *changed: something in the folder, or which
  // folder the path names, changed; *rearm: the watches must be armed
  // again. False when the events cannot be read.
  bool take_events(bool* changed, bool* rearm) {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = read(fd_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const bool ours = std::find(wds_.begin(), wds_.end(), ev->wd) != wds_.end();
        if (ev->mask & IN_Q_OVERFLOW) *changed = *rearm = true;
        if (ev->wd == folder_wd_) *changed = true;
        // A watch ends when its folder goes (IN_IGNORED); one dropped by
        // arm() ends the same way and says nothing.
        if (ours && (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)))
          *changed = *rearm = true;
        if (ev->wd == parent_wd_ && ev->len > 0 && leaf_ == ev->name) *changed = *rearm = true;
      }
    }
  }

 private:
  std::string folder_;
  std::string leaf_;
  int fd_ = -1;
  int folder_wd_ = -1;
  int parent_wd_ = -1;
  std::vector<int> wds_;
};

// The worker: owns the watch (armed, or not when the folder cannot be
// watched).
void run_watch(InotifyFolderWatcher* owner, std::shared_ptr<InotifyFolderWatcher::State> state,
               std::unique_ptr<PathWatch> watch) {
  auto report = [&](const char* text) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->stopping) emit owner->failed(QString::fromLatin1(text));
  };
  if (!watch->armed()) {
    report("Refresh thread FindFirstChangeNotification error");
  } else {
    for (;;) {
      struct pollfd fds[2] = {{watch->fd(), POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
      // While the folder is not there (moved aside, removed), it is looked
      // for again now and then, besides the parent's word of it.
      int n = poll(fds, 2, watch->armed() ? -1 : kRetryMs);
      if (n < 0 && errno == EINTR) continue;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) break;
      }
      if (n < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        report("Refresh thread unexpected wait status");
        break;
      }
      bool changed = false, rearm = false, failed = false;
      if (n == 0) {
        changed = watch->arm();  // the folder is back: what it holds is shown
      } else if (fds[0].revents & POLLIN) {
        // Take every pending event: one burst is one refresh.
        failed = !watch->take_events(&changed, &rearm);
        if (rearm) watch->arm();
      }
      if (changed) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) break;
        emit owner->changed();
      }
      if (failed) break;  // the watch cannot be re-armed
    }
  }
  watch.reset();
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
  std::string host;
  if (!winsim::host_path(folder, &host)) host.clear();
  auto watch = std::make_unique<PathWatch>(host);
  if (!host.empty()) watch->open();
  try {
    thread_ = std::thread(run_watch, this, state, std::move(watch));
  } catch (const std::system_error&) {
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
