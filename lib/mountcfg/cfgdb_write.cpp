// Writing a line database back to its file.
//
// The text goes to a temporary file beside the old one as it is made (a line
// still holding what its raw bytes read as goes out as those bytes; any
// other is built from its texts and checked to read back as itself), takes
// the old file's owner and permission bits, and is put in place by
// durable_commit (common/sysutil/durable_write.h): flushed, renamed over the
// old file, and the folder flushed. The old file is never deleted first, so
// a failure at any step before the rename leaves it as it was and the
// temporary file is removed; a failed folder flush after it leaves the new
// file in place and is reported all the same. Several
// processes may write the same file at once. Each renames only while it
// holds an exclusive flock on the file then in place, so the comparison of
// CfgDbWriteIfUnchanged or CfgDbWriteOver under that lock and its rename are
// one step against every other writer; the kernel drops the lock when its holder
// ends, and a writer waits for it only a bounded time
// (common/sysutil/filelock.h). Once the text is in place and flushed, the
// write has succeeded: the reopening of the file for the database after it
// is no part of the outcome. Each temporary is named ".<name>~" and random
// characters, hidden, a name no writer made before, so no writer renames or
// removes another's temporary, and the reopening of the new file goes through the writer's own
// descriptor (common/sysutil/tempfiles.h). The temporary is held while it
// exists: the ones a write killed on its way left, held by no one, go at the
// next write. No other file beside the database's is touched: names a
// person or another program gives (an editor's backup "<name>~", a copy
// "<name>~old") are not of that form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/base/alloc.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/filelock.h"
#include "common/sysutil/tempfiles.h"
#include "mountcfg/cfgdb.h"
#include "mountcfg/cfgdb_private.h"
#include "mountcfg/msgbuf.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

// The longest data line written, in characters.
constexpr size_t kMaxDataLine = CFG_LINE_BYTES - 2;

// The temporaries of the file named leaf: ".<leaf>~" and random characters.
std::string temp_prefix(const std::string& leaf) { return "." + leaf + "~"; }

bool is_temp_of(const std::string& leaf, const char* name) {
  return temp_is_random_name(name, temp_prefix(leaf));
}

// The system path of the entry name in the folder of the system path path.
std::string beside(const char* path, const std::string& name) {
  std::string p(path);
  size_t sep = p.find_last_of("\\/");
  if (sep != std::string::npos) return p.substr(0, sep + 1) + name;
  if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2) + name;
  return name;
}

// Makes the held temporary beside the database's file (common/sysutil/tempfiles.h),
// first removing those a write killed on its way left. The temporary's
// system path goes to *temp (its host path to *host_temp), and *hold is a
// second descriptor that keeps it held after its handle is closed, until
// the rename; none (and the Win32 error) when it cannot be made.
int open_temp(const CfgDb* db, FileHandle** out, std::string* temp, std::string* host_temp,
              int* hold) {
  *out = nullptr;
  *hold = -1;
  *temp = db->path;
  std::string host;
  if (!winsim::host_path(db->path, &host)) return ERROR_PATH_NOT_FOUND;
  size_t slash = host.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  std::string leaf = slash == std::string::npos ? host : host.substr(slash + 1);
  *temp = beside(db->path, temp_prefix(leaf));
  temp_sweep(folder, [&](const char* name) { return is_temp_of(leaf, name); });
  std::string made;
  int fd = temp_create_random(folder, temp_prefix(leaf), 0666, &made);
  if (fd < 0) return winsim::win32_from_errno(errno);
  auto* h = static_cast<FileHandle*>(XR_ALLOC(sizeof(FileHandle)));
  int second = h ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (second < 0) {
    XR_FREE(h);
    dur_unlink((folder + "/" + made).c_str());
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  FileHandleInit(h);
  h->fd = fd;
  *out = h;
  *hold = second;
  *temp = beside(db->path, made);
  *host_temp = folder + "/" + made;
  return 0;
}

// Opens the file just renamed into place through the descriptor that still
// holds it, with the database's flags: by the path it could already be
// another writer's newer file.
int reopen_written(CfgDb* db, int hold) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", hold);
  int rc = FileOpen(self, db->open_flags, &db->file);
  // Without /proc: by the path.
  if (rc == FILE_STATUS_NOT_FOUND) rc = FileOpen(db->path, db->open_flags, &db->file);
  return rc;
}

int write_text(FileHandle* f, const std::string& text) {
  int size = static_cast<int>(text.size());
  int rc = FileWrite(f, text.data(), &size);
  if (rc == 0 && size != static_cast<int>(text.size())) rc = ERROR_WRITE_FAULT;
  return rc;
}

// The new text on its way to the temporary file, in pieces of 64 KiB, and
// its sum.
class TextOut {
 public:
  explicit TextOut(FileHandle* file) : file_(file) { buf_.reserve(kPiece + 4096); }
  void put(const char* bytes, size_t size) {
    sum_.add(bytes, size);
    buf_.append(bytes, size);
    if (buf_.size() >= kPiece) flush();
  }
  void put(const std::string& text) { put(text.data(), text.size()); }
  // 0, or the first write error.
  int flush() {
    if (rc_ == 0 && !buf_.empty()) rc_ = write_text(file_, buf_);
    buf_.clear();
    return rc_;
  }
  const CfgTextSum& sum() const { return sum_; }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  FileHandle* file_;
  std::string buf_;
  CfgTextSum sum_;
  int rc_ = 0;
};

bool fail_line(char* buffer, int length, int n, const char* text) {
  msg_set(buffer, length, "HYFS Cfg: Line %d cannot be written to the configuration file: '%s'",
          n + 1, text);
  return false;
}

// The line as built from its texts (see CfgDbWrite), without its line end,
// into *bytes (empty for a line with nothing in it); false with the message
// when it cannot be written so that it reads back as itself.
bool build_line(const CfgDb* db, const CfgLine* line, int n, std::string* bytes, CfgScan* scan,
                char* buffer, int length) {
  const int mode = db->mode;
  const char sep = mode == CFG_MODE_WORDS ? ' ' : '=';
  const int fields = cfg_field_count(line);
  std::string data;
  if (line->name) {
    if (mode == CFG_MODE_FIELDS || !CfgDbTokenReadsBack(line->name, mode))
      return fail_line(buffer, length, n, line->name);
    cfg_append_token(&data, line->name, mode);
  } else if (fields > 0 && mode != CFG_MODE_FIELDS) {
    data += sep;  // the first field is no name
  }
  for (int i = 0; i < fields; ++i) {
    if (!CfgDbTokenReadsBack(line->field[i], mode))
      return fail_line(buffer, length, n, line->field[i]);
    if (i > 0 || line->name) data += sep;
    cfg_append_token(&data, line->field[i], mode);
  }
  if (data.size() > kMaxDataLine) {
    msg_set(buffer, length, "HYFS Cfg: Line is too long '%s'", data.c_str());
    return false;
  }
  std::string comment;
  if (line->comment) {
    if (!cfg_comment_writable(line->comment)) return fail_line(buffer, length, n, line->comment);
    comment = line->comment[0] == '#' ? line->comment : std::string("# ") + line->comment;
  }
  // In the words mode a blank keeps the comment apart; in the others a blank
  // would belong to the last token.
  *bytes = data;
  if (mode == CFG_MODE_WORDS && !data.empty() && !comment.empty()) *bytes += ' ';
  *bytes += comment;
  if (bytes->empty()) return true;
  // What is written must read back as the line: checked, not assumed.
  cfg_scan(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), mode, scan);
  const char* text = scan->text.c_str();
  bool same = !scan->too_many && scan->fields == fields &&
              (scan->name >= 0) == (line->name != nullptr) &&
              (scan->comment >= 0) == (line->comment != nullptr) &&
              (!line->name || strcmp(text + scan->name, line->name) == 0) &&
              (!line->comment || text + scan->comment == comment);
  for (int i = 0; same && i < fields; ++i)
    same = strcmp(text + scan->field[i], line->field[i]) == 0;
  return same || fail_line(buffer, length, n, bytes->c_str());
}

// Writes the file's text: a line that still holds what its raw bytes read as
// is written as those bytes, any other is built. 22 with the message when a
// line cannot be written, else 0 or the write's error.
int write_lines(const CfgDb* db, TextOut* out, char* buffer, int length) {
  CfgScan scan;
  std::string bytes;
  bool open_end = false;  // the text ends in a line without its line end
  int n = 0;
  for (const CfgLine* line = db->first; line; line = line->next, ++n) {
    if (line->raw) {
      cfg_scan(reinterpret_cast<const unsigned char*>(line->raw), size_t(line->raw_end), db->mode,
               &scan);
      if (cfg_line_is(line, scan)) {
        if (open_end) out->put("\r\n", 2);
        out->put(line->raw, size_t(line->raw_size));
        open_end = line->raw_size == line->raw_end;
        continue;
      }
    }
    if (!build_line(db, line, n, &bytes, &scan, buffer, length)) return CFG_STATUS_TOO_LONG;
    if (bytes.empty()) continue;
    if (open_end) out->put("\r\n", 2);
    out->put(bytes);
    out->put("\r\n", 2);
    open_end = false;
  }
  int rc = out->flush();
  if (rc != 0)
    msg_set(buffer, length, "HYFS Cfg: Error writing to the configuration file (%d)", rc);
  return rc;
}

// Opens and locks (flock, exclusive) the file that host names at this
// moment, waiting at most FILE_LOCK_WAIT_FILE_MS for a holder. A writer that
// renamed another file over it while this one waited leaves the lock on a
// file no longer in place: the lock is then taken again on the file now
// there. The descriptor, or -1 with errno (ENOENT: no file; ETIMEDOUT: held
// by another process all the time).
int lock_current(const std::string& host) {
  for (;;) {
    int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const int e = flock_exclusive_within(fd, FILE_LOCK_WAIT_FILE_MS);
    struct stat held, named;
    if (e == 0 && fstat(fd, &held) == 0 && stat(host.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    close(fd);
    if (e != 0) {
      errno = e;
      return -1;
    }
  }
}

// What the file open on fd holds (none without fd).
CfgFileMark mark_of(int fd) {
  CfgFileMark mark{};
  if (fd < 0) return mark;
  mark.present = CFG_FILE_OTHER;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return mark;
  char piece[65536];
  CfgTextSum sum;
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, piece, sizeof piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return mark;
    if (n == 0) break;
    sum.add(piece, size_t(n));
    at += n;
  }
  mark.present = CFG_FILE_TEXT;
  mark.size = sum.size();
  mark.hash = sum.hash();
  return mark;
}

// What a file holding what the database read or last wrote holds.
CfgFileMark mark_of_state(const CfgDbState& st) {
  CfgFileMark mark{CFG_FILE_TEXT, st.file_size, st.file_hash};
  if (st.file_is_bytes) {
    CfgTextSum sum;
    if (st.bytes) sum.add(st.bytes->data(), st.bytes->size());
    mark.size = sum.size();
    mark.hash = sum.hash();
  }
  return mark;
}

bool same_mark(const CfgFileMark& a, const CfgFileMark& b) {
  return a.present == b.present &&
         (a.present != CFG_FILE_TEXT || (a.size == b.size && a.hash == b.hash));
}

// What a write may replace: anything, the text the database read or last
// wrote, or what a mark says the file held when its writer was told.
enum class Over { Any, AsRead, Seen };

// Whether the file open on fd is a regular file holding what the database
// read or last wrote.
bool holds_file(int fd, const CfgDbState& st) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::string* text = st.bytes.get();
  if (st.file_is_bytes ? !text || uint64_t(info.st_size) != text->size()
                       : uint64_t(info.st_size) != st.file_size)
    return false;
  char piece[65536];
  CfgTextSum sum;
  size_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, piece, sizeof piece, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (st.file_is_bytes) {
      if (at + size_t(n) > text->size() || memcmp(piece, text->data() + at, size_t(n)) != 0)
        return false;
    } else {
      sum.add(piece, size_t(n));
    }
    at += static_cast<size_t>(n);
  }
  if (st.file_is_bytes) return at == text->size();
  return sum.size() == st.file_size && sum.hash() == st.file_hash;
}

int write_back(CfgDb* db, Over over, CfgFileMark* seen, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!db) return CFG_STATUS_NO_VALUE;
  std::string temp, host_temp;
  FileHandle* out = nullptr;
  int hold = -1;
  int rc = open_temp(db, &out, &temp, &host_temp, &hold);
  if (rc != 0) {
    msg_set(buffer, length, "HYFS Cfg: Error opening %s", winsim::backslashed(temp).c_str());
    return rc;
  }
  CfgTextSum written;
  try {
    TextOut text(out);
    rc = write_lines(db, &text, buffer, length);
    written = text.sum();
  } catch (const std::bad_alloc&) {
    msg_set(buffer, length, "HYFS Cfg: Out of memory");
    rc = CFG_STATUS_NO_MEMORY;
  }
  // The text's bytes are flushed when it is put in place (durable_commit).
  int closed = FileClose(&out);
  if (rc == 0 && closed != 0) {
    rc = closed;
    msg_set(buffer, length, "HYFS Cfg: Error closing temp configuration file (%d)", rc);
  }
  if (rc != 0) {
    FileDelete(temp.c_str());
    close(hold);
    return rc;
  }

  // From here to the rename the writer holds the file in place locked, as
  // every writer through this library does: what it compares is what it
  // replaces.
  std::string host_target = winsim::host_path(db->path);
  int lock = lock_current(host_target);
  const int lock_errno = lock < 0 ? errno : 0;
  // Over no file seen, the name must still be free when the new file takes it.
  const bool absent_seen = over == Over::Seen && seen->present == CFG_FILE_NONE;
  if (lock < 0 && lock_errno == ETIMEDOUT) {
    rc = ERROR_LOCK_VIOLATION;
  } else if (lock < 0 && lock_errno != ENOENT) {
    rc = winsim::win32_from_errno(lock_errno);
  } else if (lock < 0) {
    // No file: a change unless none was seen either (or any will do).
    if (over == Over::AsRead || (over == Over::Seen && !absent_seen)) rc = CFG_STATUS_CHANGED;
    if (over == Over::Seen) *seen = CfgFileMark{};
  } else if (over == Over::AsRead) {
    if (!(db->state && holds_file(lock, *db->state))) rc = CFG_STATUS_CHANGED;
  } else if (over == Over::Seen) {
    const CfgFileMark now = mark_of(lock);
    if (!same_mark(now, *seen)) {
      *seen = now;
      rc = CFG_STATUS_CHANGED;
    }
  }
  if (rc != 0) {
    if (rc == CFG_STATUS_CHANGED)
      msg_set(buffer, length, "HYFS Cfg: '%s' was changed by another program since it was read",
              winsim::backslashed(db->path).c_str());
    else if (rc == ERROR_LOCK_VIOLATION)
      msg_set(buffer, length, "HYFS Cfg: '%s' is locked by another program",
              winsim::backslashed(db->path).c_str());
    else
      msg_set(buffer, length, "HYFS Cfg: Error locking configuration file (%d)", rc);
    if (lock >= 0) close(lock);
    FileDelete(temp.c_str());
    close(hold);
    return rc;
  }

  // The new file takes the owner and the permission bits of the file it
  // replaces: a list kept from others stays so. Only a privileged writer may
  // give a file to another owner; without that the writer's own stays.
  struct stat replaced;
  if (lock >= 0 && fstat(lock, &replaced) == 0) {
    if (fchown(hold, replaced.st_uid, replaced.st_gid) != 0) {
      // kept as made
    }
    if (fchmod(hold, replaced.st_mode & 0777) != 0) {
      rc = winsim::win32_from_errno(errno);
      msg_set(buffer, length, "HYFS Cfg: Error writing to the configuration file (%d)", rc);
      close(lock);
      FileDelete(temp.c_str());
      close(hold);
      return rc;
    }
  }

  if (db->file) {
    rc = FileClose(&db->file);
    if (rc != 0) {
      msg_set(buffer, length, "HYFS Cfg: Error closing configuration file (%d)", rc);
      if (lock >= 0) close(lock);
      FileDelete(temp.c_str());
      close(hold);
      (void)FileOpen(db->path, db->open_flags, &db->file);
      return rc;
    }
  }
  // The text's bytes, the rename and the folder, in that order.
  temp_test_point(TEMP_AT_RENAME, host_target);
  const DurableResult put = durable_commit(hold, host_temp, host_target,
                                          absent_seen ? DURABLE_NO_REPLACE : DURABLE_REPLACE);
  temp_test_point(TEMP_AT_RENAMED, host_target, !put.done);
  if (lock >= 0) close(lock);
  // A link leaves the temporary's name beside the file's.
  if (absent_seen) FileDelete(temp.c_str());
  rc = put.error != 0 ? winsim::win32_from_errno(put.error) : 0;
  if (!put.done && absent_seen && put.error == EEXIST) {
    // Another program made the file meanwhile: what it holds is the change
    // to ask about now.
    close(hold);
    int fd = open(host_target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    *seen = mark_of(fd);
    if (fd >= 0) close(fd);
    msg_set(buffer, length, "HYFS Cfg: '%s' was changed by another program since it was read",
            winsim::backslashed(db->path).c_str());
    (void)FileOpen(db->path, db->open_flags, &db->file);
    return CFG_STATUS_CHANGED;
  }
  if (!put.done) {
    FileDelete(temp.c_str());
    close(hold);
    if (put.step == DURABLE_FSYNC)
      msg_set(buffer, length, "HYFS Cfg: Error writing to the configuration file (%d)", rc);
    else
      msg_set(buffer, length, "HYFS Cfg: Error renaming new copy of cfg file (%d)", rc);
    (void)FileOpen(db->path, db->open_flags, &db->file);
    return rc;
  }
  // The file now holds the text written: what a later write-if-unchanged
  // compares with. The lines keep their raw bytes; a built line is built
  // the same way again.
  if (db->state) {
    db->state->file_is_bytes = false;
    db->state->file_size = written.size();
    db->state->file_hash = written.hash();
  }
  // The database's own open file is no part of the write: the text is in
  // place and flushed whatever this open gives, and a database without an
  // open file writes and closes as well.
  (void)reopen_written(db, hold);
  close(hold);
  if (rc != 0) {
    // In place, but a power cut may still take it back: said, not hidden.
    msg_set(buffer, length,
            "HYFS Cfg: New copy of cfg file is in place but could not be flushed to disk (%d)",
            rc);
  }
  return rc;
}

}  // namespace

int CfgDbFileUnchanged(const CfgDb* db, CfgFileMark* found) {
  if (found) *found = CfgFileMark{};
  if (!db || !db->state) return CFG_STATUS_NO_VALUE;
  std::string host;
  if (!winsim::host_path(db->path, &host)) return ERROR_PATH_NOT_FOUND;
  // Not blocking: a FIFO put in the file's place is no list, and is not
  // waited on.
  int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? CFG_STATUS_CHANGED : winsim::win32_from_errno(errno);
  const bool same = holds_file(fd, *db->state);
  if (found) *found = same ? mark_of_state(*db->state) : mark_of(fd);
  close(fd);
  return same ? 0 : CFG_STATUS_CHANGED;
}

int CfgDbWrite(CfgDb* db, char* buffer, int length) {
  return write_back(db, Over::Any, nullptr, buffer, length);
}

int CfgDbWriteIfUnchanged(CfgDb* db, char* buffer, int length) {
  return write_back(db, Over::AsRead, nullptr, buffer, length);
}

int CfgDbWriteOver(CfgDb* db, CfgFileMark* seen, char* buffer, int length) {
  if (!seen) return CFG_STATUS_NO_VALUE;
  return write_back(db, Over::Seen, seen, buffer, length);
}
