// The versions tool; see xrversions.h.
#include "xrversions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/startup/root.h"
#include "common/sysutil/sysutil.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"

namespace {

constexpr size_t kMarkerLength = BUILD_STRING_MARKER_LENGTH;

// The marker, each byte with its top bit set. A plain "#!@$ " constant would
// sit in this program's read-only data ahead of the program's own build
// record, and a scan of the program would take it for an empty first build
// string ("not installed"). Read through volatile, so the compiler cannot
// fold the marker back into a constant.
volatile const unsigned char kCodedMarker[kMarkerLength] = {'#' | 0x80, '!' | 0x80, '@' | 0x80,
                                                            '$' | 0x80, ' ' | 0x80};

void build_marker(char (&marker)[kMarkerLength]) {
  for (size_t i = 0; i < kMarkerLength; ++i) marker[i] = static_cast<char>(kCodedMarker[i] & 0x7f);
}

// Reads the whole file behind the runtime descriptor into a block of the
// allocation hook; null when it cannot be measured, allocated or read whole.
char* read_whole(int fd, size_t* size) {
  fs_stat_rec_t st;
  if (fs_fstat(fd, &st) != 0) return nullptr;
  if (st.size > SIZE_MAX - 1) return nullptr;
  *size = static_cast<size_t>(st.size);
  // One byte more, so an empty file still has a block.
  auto* bytes = static_cast<char*>(XR_ALLOC_AT("xrversions", *size + 1));
  if (!bytes) return nullptr;
  size_t got = 0;
  while (got < *size) {
    ssize_t n = read(fd, bytes + got, *size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      XR_FREE(bytes);
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

int scan_build_strings(const char* path, char* out1, char* out2, char* out3, char* out4) {
  char* outs[4] = {out1, out2, out3, out4};
  for (char* o : outs) memset(o, 0, BUILD_STRING_SIZE);

  std::string host;
  if (!path || !winsim::host_path(path, &host)) return -1;
  // What is not a file (a FIFO, a device) is not an installed program: it is
  // neither waited on nor read.
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  size_t size = 0;
  char* bytes = read_whole(fd, &size);
  if (!bytes) {
    close(fd);
    return -1;
  }

  char marker[kMarkerLength];
  build_marker(marker);
  int result = 0;
  size_t found = 0;
  size_t pos = 0;
  for (;;) {
    const void* hash = pos < size ? memchr(bytes + pos, '#', size - pos) : nullptr;
    if (!hash) {
      result = -1;
      break;
    }
    pos = static_cast<size_t>(static_cast<const char*>(hash) - bytes);
    if (size - pos >= kMarkerLength && memcmp(bytes + pos, marker, kMarkerLength) == 0) {
      // The copy stops at the terminator, after 255 characters, or at the end
      // of the file when the last string is not terminated.
      size_t from = pos + kMarkerLength;
      size_t limit = std::min(BUILD_STRING_SIZE - 1, size - from);
      size_t length = strnlen(bytes + from, limit);
      memcpy(outs[found], bytes + from, length);
      if (++found == 4) break;
      pos += kMarkerLength + length;
    }
    if (++pos >= size) break;
  }
  XR_FREE(bytes);
  close(fd);
  return result;
}

size_t versions_text(const BuildStrings& server, const BuildStrings& client, char* text,
                     size_t size) {
  char halves[2][VERSIONS_HALF_SIZE];
  const BuildStrings* files[2] = {&server, &client};
  const char* titles[2] = {"Server", "Client"};
  for (int i = 0; i < 2; ++i) {
    const BuildStrings& b = *files[i];
    if (b.text[0][0])
      xsnprintf(halves[i], sizeof halves[i], "\nFile System %s:\n  %s\n  %s\n  %s\n  %s\n",
                titles[i], b.text[0], b.text[1], b.text[2], b.text[3]);
    else
      xsnprintf(halves[i], sizeof halves[i], "\n%s not installed.\n", titles[i]);
  }
  int n = xsnprintf(text, size, "%s%s", halves[0], halves[1]);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

const char* versions_system_root() {
  const char* root = getenv("SystemRoot");
  return root ? root : "C:/winnt";
}

namespace {

// Scans "<folder><tail>" into b; a path that does not fit is not scanned.
// Returns the host path scanned (empty when there is none).
std::string scan_file(const char* folder, const char* tail, BuildStrings* b) {
  char path[VERSIONS_PATH_SIZE];
  int n = xsnprintf(path, sizeof path, "%s%s", folder, tail);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    memset(b, 0, sizeof *b);
    return "";
  }
  scan_build_strings(path, b->text[0], b->text[1], b->text[2], b->text[3]);
  return winsim::host_path(path);
}

// A file that is not there is not installed; but a host folder that exists
// and cannot be read (no right to it, not a folder) hides whether the files
// on its drives are there. Why it cannot be read, when a scanned host path
// lies in it and it cannot; else empty.
std::string unreadable_host(const std::string& scanned) {
  const std::string& dir = winsim::host_dir();
  if (scanned.compare(0, dir.size() + 1, dir + "/") != 0) return "";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? "" : strerror(errno);
  if (!S_ISDIR(st.st_mode)) return strerror(ENOTDIR);
  if (access(dir.c_str(), R_OK | X_OK) != 0) return strerror(errno);
  return "";
}

}  // namespace

int xrversions_show() {
  BuildStrings server, client;
  const std::string scanned[2] = {
      scan_file(get_install_root(), "/bin/fsm.exe", &server),
      scan_file(versions_system_root(), "/system32/drivers/xrfs.sys", &client)};
  char caption[MAXBRANDLENGTH + 32];
  xsnprintf(caption, sizeof caption, "%s %s", BrandName, "Subsystem Versions");
  for (const std::string& host : scanned) {
    const std::string why = unreadable_host(host);
    if (why.empty()) continue;
    // Not "not installed": what is installed cannot be known.
    const std::string text = "Cannot read the host folder " + winsim::host_dir() + ": " + why +
                             "; the installed builds are unknown.";
    fprintf(stderr, "xrntversions: %s\n", text.c_str());
    fflush(stderr);
    if (!winsim::message_boxes_printed()) MessageBoxA(nullptr, text.c_str(), caption, MB_OK | MB_ICONERROR);
    return 1;
  }

  char text[2 * VERSIONS_HALF_SIZE];
  versions_text(server, client, text, sizeof text);
  MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONINFORMATION);
  return 0;
}

int xrversions_main() {
  set_program_name("xrfsvers");
  brand_load();
  libutil_init("xrfsvers");
  return xrversions_show();
}
