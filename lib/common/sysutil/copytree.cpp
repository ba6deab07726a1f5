// Copying a folder tree into another folder.
//
// Each level works in its own 528-byte area from the allocation hooks: two
// 260-character path buffers (the source entry, the target entry). A path
// that does not fit is refused with ERROR_FILENAME_EXCED_RANGE rather than
// cut, which would copy from or to the wrong place. The caller's two paths
// are system paths; every name below them is the bytes a folder listing
// gave, added to the host paths as it is. Symbolic links are copied as links
// and never followed, so a link cannot lead the copy out of the tree or
// round in a loop: a nested source folder is opened without following a
// link, and a folder in the target must be a real folder, not a name held by
// a file or a link. Each file is written to a held temporary in its target
// folder (common/sysutil/tempfiles.h) and put in place by durable_commit
// (flushed, renamed over the old one, the folder flushed), so an overwritten
// file is either the old or the new whole, and one reported copied is on
// disk. Temporaries that a copy killed on its way left, held by no one, go
// at the next copy into that folder. No state is kept; no lock is taken.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/alloc.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/sysutil.h"
#include "common/sysutil/tempfiles.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

namespace {

constexpr size_t kWorkAreaSize = 528;
constexpr size_t kPathSize = COPY_TREE_PATH_SIZE;

int last_os_error() { return winsim::win32_from_errno(errno); }

// True when the OS call just failed only because a signal interrupted it.
bool interrupted() { return winsim::crt_errno_from_linux(errno) == W_EINTR; }

// One path of the copy: its system form (what the 260-character limit
// applies to) and its host form. Entry names are added to the host form as
// the bytes they are: a backslash in a name read from a folder is a byte of
// that name, never a separator (turned into a host path again, the system
// form of "back\slash" would name the folder "back").
struct tree_path {
  std::string text;
  std::string host;
};

// The path of name inside dir, its system form built in buf (kPathSize
// bytes); false when that does not fit.
bool join_path(const tree_path& dir, const char* name, char* buf, tree_path* out) {
  size_t dlen = dir.text.size(), nlen = strlen(name);
  if (dlen + 1 + nlen >= kPathSize) return false;
  memcpy(buf, dir.text.data(), dlen);
  buf[dlen] = '\\';
  memcpy(buf + dlen + 1, name, nlen + 1);
  out->text = buf;
  out->host = dir.host + "/" + name;
  return true;
}

// Win32 error of a durable step.
int durable_error(const DurableResult& r) {
  return r.error == 0 ? ERROR_SUCCESS : winsim::win32_from_errno(r.error);
}

// Makes the folder, or finds one there. Only a real folder will do: a name
// held by a file, by a link (even one to a folder, which would lead the copy
// somewhere else) or by anything else fails with ERROR_ALREADY_EXISTS, the
// error the folder's creation met.
int make_folder(const std::string& host) {
  DurableResult made = durable_mkdir(host, 0777);
  if (made.done || made.error != EEXIST) return durable_error(made);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return last_os_error();
  return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

// True when the host path no longer names anything (not even a dangling
// link): the entry vanished after the listing showed it.
bool vanished(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) != 0 && last_os_error() == ERROR_FILE_NOT_FOUND;
}

// The temporaries of a copy: ".xrcp." and random characters.
constexpr char kTempPrefix[] = ".xrcp.";

// A held temporary in the folder of dst, after those no copy holds are gone:
// the descriptor with *tmp its path, or -1 with errno set.
int make_temp(const std::string& dst, std::string* tmp) {
  const std::string dir = durable_folder_of(dst);
  temp_sweep(dir, [](const char* name) { return temp_is_random_name(name, kTempPrefix); });
  std::string made;
  int fd = temp_create_random(dir, kTempPrefix, 0600, &made);
  if (fd >= 0) *tmp = dir + "/" + made;
  return fd;
}

// Copies a regular file, replacing dst. ERROR_FILE_NOT_FOUND when the source
// is gone.
int copy_file(const std::string& src, const std::string& dst) {
  // The entry may have been replaced since the listing showed a file: the
  // open never waits (a pipe would hold it), and only a file is copied.
  int in = winsim::open_regular_file(src.c_str(), O_RDONLY | O_NOFOLLOW);
  if (in < 0) {
    const int e = errno;
    return e == winsim::NOT_A_REGULAR_FILE || e == EISDIR ? ERROR_ACCESS_DENIED : last_os_error();
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    int err = last_os_error();
    close(in);
    return err;
  }
  std::string tmp;
  int out = make_temp(dst, &tmp);
  if (out < 0) {
    int err = last_os_error();
    close(in);
    return err;
  }
  int err = ERROR_SUCCESS;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (interrupted()) continue;
      err = last_os_error();
      break;
    }
    if (int e = durable_write_all(out, buf, static_cast<size_t>(n)); e != 0) {
      err = winsim::win32_from_errno(e);
      break;
    }
  }
  close(in);
  if (err == ERROR_SUCCESS && fchmod(out, st.st_mode & 0777) != 0) err = last_os_error();
  DurableResult put;
  if (err == ERROR_SUCCESS) {
    put = durable_commit(out, tmp, dst);
    err = durable_error(put);
  }
  const int closed = durable_close(out);
  if (err == ERROR_SUCCESS && closed != 0) err = winsim::win32_from_errno(closed);
  if (!put.done) dur_unlink(tmp.c_str());
  return err;
}

// Recreates the link src at dst (replacing dst) without following it.
int copy_link(const std::string& src, const std::string& dst) {
  char buf[4096];
  ssize_t n = readlink(src.c_str(), buf, sizeof buf - 1);
  if (n < 0) return last_os_error();
  buf[n] = '\0';
  // Made under a temporary name, then renamed over dst. The name is taken
  // by a held temporary first, so no other copy makes the same one.
  std::string tmp;
  int fd = make_temp(dst, &tmp);
  if (fd < 0) return last_os_error();
  dur_unlink(tmp.c_str());
  const int made = dur_symlink(buf, tmp.c_str()) == 0 ? 0 : last_os_error();
  close(fd);
  if (made != ERROR_SUCCESS) return made;
  DurableResult put = durable_rename(tmp, dst);
  if (!put.done) dur_unlink(tmp.c_str());
  return durable_error(put);
}

int copy_level(const tree_path& target, const tree_path& source, const char* base, bool nested);

// One entry of the source folder: src is the entry, dst_dir the folder it is
// copied into, dst_buf the buffer for the target entry's system path.
int copy_entry(const tree_path& src, const tree_path& dst_dir, const char* name, char* dst_buf) {
  struct stat st;
  if (lstat(src.host.c_str(), &st) != 0) return last_os_error();
  if (S_ISDIR(st.st_mode)) return copy_level(dst_dir, src, name, true);
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return ERROR_SUCCESS;  // device, pipe, socket

  tree_path dst;
  if (!join_path(dst_dir, name, dst_buf, &dst)) return ERROR_FILENAME_EXCED_RANGE;
  temp_test_point(TEMP_AT_SOURCE, src.host);
  return S_ISLNK(st.st_mode) ? copy_link(src.host, dst.host) : copy_file(src.host, dst.host);
}

// Opens a source folder for listing. A nested one is opened without
// following a link: replaced by a link since it was examined, it would lead
// the copy out of the tree.
DIR* open_source(const std::string& host, bool nested) {
  int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nested ? O_NOFOLLOW : 0));
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return dir;
}

// One level in its work area: target, then target\base, then every entry
// of source into it.
int copy_level_in(const tree_path& target, const tree_path& source, const char* base, bool nested,
                  char* area) {
  char* src_buf = area;              // source\entry
  char* dst_buf = area + kPathSize;  // target\base, then target\base\entry

  if (target.text.size() >= kPathSize || source.text.size() >= kPathSize)
    return ERROR_FILENAME_EXCED_RANGE;
  int rc = make_folder(target.host);
  if (rc != ERROR_SUCCESS) return rc;
  tree_path dst_dir;
  if (!join_path(target, base, dst_buf, &dst_dir)) return ERROR_FILENAME_EXCED_RANGE;
  rc = make_folder(dst_dir.host);
  if (rc != ERROR_SUCCESS) return rc;

  DIR* dir = open_source(source.host, nested);
  if (!dir) return last_os_error();
  rc = ERROR_SUCCESS;
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(dir);
    if (!de) {
      if (errno != 0) rc = last_os_error();
      break;  // end of the listing
    }
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    tree_path src;
    if (!join_path(source, de->d_name, src_buf, &src)) {
      rc = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    rc = copy_entry(src, dst_dir, de->d_name, dst_buf);
    // An entry that vanished meanwhile is skipped. The same number from the
    // target side (its folder removed under the copy) is a real failure.
    if (rc == ERROR_FILE_NOT_FOUND && vanished(src.host)) rc = ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) break;
  }
  closedir(dir);
  return rc;
}

int copy_level(const tree_path& target, const tree_path& source, const char* base, bool nested) {
  char* area = static_cast<char*>(XR_ALLOC(kWorkAreaSize));
  if (!area) return ERROR_NOT_ENOUGH_MEMORY;
  int rc = copy_level_in(target, source, base, nested, area);
  XR_FREE(area);
  return rc;
}

bool separator(char c) { return c == '\\' || c == '/'; }

// The name of the folder a source path names, read as the path translation
// reads it: "." parts and repeated or trailing separators name no folder,
// ".." takes back the part before it. So "a\b\.." is the folder "a" and
// "a\." or "a\" is "a". Empty when the path ends in no name of its own (a
// drive or file-system root, the current folder, or ".." at the start of a
// relative path, which climbs above it): then the copy would have no folder
// of its own below the target.
std::string source_folder_name(const char* source) {
  const char* p = source;
  if (p[0] != '\0' && p[1] == ':') p += 2;  // "X:" is a drive, not a name
  std::vector<std::string> parts;
  while (*p) {
    while (separator(*p)) ++p;
    const char* start = p;
    while (*p && !separator(*p)) ++p;
    const std::string part(start, p);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts.empty() ? std::string() : parts.back();
}

// Whether the folder at inner is the folder at outer or lies below it, by
// the folders the host paths lead to (links followed, as the copy's first
// listing follows them). Parts of inner that do not exist yet are read as
// written.
bool within(const std::string& inner, const std::string& outer) {
  std::error_code ec;
  const std::filesystem::path o = std::filesystem::canonical(outer, ec);
  if (ec) return false;  // the listing reports a source that is not there
  const std::filesystem::path i = std::filesystem::weakly_canonical(inner, ec);
  if (ec) return false;
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii)
    if (ii == i.end() || *ii != *oi) return false;
  return true;
}

}  // namespace

int copy_tree(const char* target, const char* source) {
  if (!target || !source) return ERROR_INVALID_PARAMETER;
  tree_path t{target, {}};
  tree_path s{source, {}};
  // The caller's paths are system paths; below them every name is bytes.
  if (t.text.size() < kPathSize && s.text.size() < kPathSize) {
    if (!winsim::host_path(target, &t.host) || !winsim::host_path(source, &s.host))
      return static_cast<int>(GetLastError());
  }
  // The copy goes into a folder of the source's own name below the target:
  // a source spelled "a\.." or "a\." must not make it write beside the
  // target, or straight into it over the target's own files.
  const std::string base = source_folder_name(source);
  if (base.empty()) return ERROR_INVALID_NAME;
  // A copy into the source itself, or into a folder below it, would copy
  // what it has just written, again and again, until its paths no longer fit.
  if (!t.host.empty() && within(t.host + "/" + base, s.host)) return ERROR_INVALID_PARAMETER;
  return copy_level(t, s, base.c_str(), false);
}
