// In-process dispatch of control requests; see fsctl.h.
#include "winsim/fsctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace winsim {

// The object behind a CtlHandle. owns_fd tells ctl_close whether to close fd, and host_path is
// empty when the descriptor's path could not be read.
struct CtlObject {
  int fd;
  bool owns_fd;
  std::string host_path;
};

namespace {

// The token lets ctl_unregister find the entry. The handler is shared, so a copy taken by
// handlers_for stays alive while it runs, even if the entry is erased meanwhile.
struct Registration {
  int token;
  DWORD code;
  std::shared_ptr<const CtlHandler> handler;
};

// Guards g_handlers and g_next_token.
std::mutex g_mutex;
std::vector<Registration> g_handlers;
// Starts at 1 and only grows, so no token is 0.
int g_next_token = 1;

// The handlers of one code, newest first, taken out of the table so they run
// without the lock held.
std::vector<std::shared_ptr<const CtlHandler>> handlers_for(DWORD code) {
  std::vector<std::shared_ptr<const CtlHandler>> out;
  std::lock_guard<std::mutex> lock(g_mutex);
  // ctl_register appends, so walking from the end gives the newest registration first.
  for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it)
    if (it->code == code) out.push_back(it->handler);
  return out;
}

std::string fd_host_path(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = readlink(link, buf, sizeof buf);
  // readlink does not add a terminator. A result that fills the whole buffer may be cut short, so
  // any path of 4096 bytes or more yields an empty string rather than a partial one.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int ctl_register(DWORD code, CtlHandler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int token = g_next_token++;
  g_handlers.push_back({token, code, std::make_shared<const CtlHandler>(std::move(handler))});
  return token;
}

void ctl_unregister(int token) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_handlers.begin(); it != g_handlers.end(); ++it) {
    if (it->token == token) {
      g_handlers.erase(it);
      return;
    }
  }
}

CtlHandle ctl_open_path(const char* system_path) {
  if (!system_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string host;
  if (!host_path(system_path, &host)) return nullptr;  // last error set by host_path
  // O_PATH: no access rights needed, and folders open as well as files.
  int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  // The handle keeps the host path, so handlers get it through CtlRequest without asking the
  // descriptor.
  return new CtlObject{fd, true, std::move(host)};
}

CtlHandle ctl_handle_from_fd(int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // owns_fd is false here, so ctl_close deletes only the handle and leaves the caller's descriptor
  // open.
  return new CtlObject{fd, false, fd_host_path(fd)};
}

void ctl_close(CtlHandle handle) {
  if (!handle) return;
  if (handle->owns_fd) close(handle->fd);
  delete handle;
}

BOOL ctl_device_io_control(CtlHandle handle, DWORD code, const void* in, DWORD in_size, void* out,
                           DWORD out_size, DWORD* returned) {
  DWORD scratch = 0;
  // Points at a local when the caller passed null, so handlers always get a usable returned
  // pointer.
  DWORD* done = returned ? returned : &scratch;
  *done = 0;
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CtlRequest req{code, handle->host_path, handle->fd, in, in_size, out, out_size, done};
  for (const auto& handler : handlers_for(code)) {
    DWORD rc = (*handler)(req);
    // The handler declined this object, so the next older handler of the code is asked.
    if (rc == ERROR_INVALID_FUNCTION) continue;
    if (rc != ERROR_SUCCESS) {
      *done = 0;
      SetLastError(rc);
      return FALSE;
    }
    return TRUE;
  }
  // Reached when no handler is registered for the code, or when every one declined.
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

#ifdef XRFS_TESTING
void ctl_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handlers.clear();
}
#endif

}  // namespace winsim
