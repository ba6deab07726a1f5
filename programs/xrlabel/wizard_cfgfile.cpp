// The wizard's configuration file: "<root>\config\<name>.cfg", every line
// fixed, written with CR LF line ends. It is made in two steps, so that the
// road can check everything before it unmounts or stops anything: the text
// is first built from the checked fields and written to a temporary file in
// the same folder, which is flushed to disk and validated by the
// configuration library as a new file system's configuration (prepare_cfg);
// later it is renamed over the old file (install_cfg). A refused field, a
// refused folder state, a text that does not validate or a failed write
// leaves an existing configuration untouched. What the rename replaced is
// kept in the road, so that put_back can restore it (or remove the new
// file) when the creation program fails, as long as the file is still the
// one the road installed (another program may write it meanwhile). The
// install and the put-back are made under the configuration folder's change
// lock (cfglib/cfgfiles.h), so that they never come between another
// writer's comparison and rename, and the file read for put_back is the
// file replaced. The existing file is opened only when it is a regular file.
//
// The temporaries are named and held as every writer of a configuration
// file makes them (config_temp_beside), from the preparation to the rename
// or removal: a wizard killed on the way (or between preparing and
// installing) leaves one that no one holds, and the next writer of that
// configuration file, whichever it is, removes it before it makes its own;
// a temporary another writer still holds is left to that writer.
#include <QString>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/sysutil/durable_write.h"
#include "labeler/cfgrecord.h"
#include "labeler_shell.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"
#include "wizard_road.h"
#include "wizard_text.h"

namespace {

constexpr unsigned kError = MB_OK | MB_ICONERROR | MB_TOPMOST;
const QString kRefusalCaption = QStringLiteral("Halcyra Error");

QString crt_text(int crt_errno) { return QString::fromLocal8Bit(winsim::crt_strerror(crt_errno)); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Text-mode output: every line feed becomes CR LF.
void append_text(std::string* out, const std::string& text) {
  for (char c : text) {
    if (c == '\n') out->push_back('\r');
    out->push_back(c);
  }
}

// A temporary file beside the configuration file of name, made held
// (config_temp_beside): the temporaries of that file that writers killed on
// their way left go first. The descriptor (it holds the temporary until it
// is closed), or -1 with errno set.
int make_temp(const std::string& host_folder, const std::string& name, std::string* temp) {
  return config_temp_beside(host_folder + "/" + name + ".cfg", 0600, temp);
}

// Writes the bytes with the permission bits and flushes the file; 0 or the
// runtime's error number. The descriptor stays open (the caller's hold).
int finish_temp(int fd, const std::string& bytes, unsigned mode) {
  int e = winsim::crt_errno_from_linux(durable_write_all(fd, bytes.data(), bytes.size()));
  if (e == 0 && ::fchmod(fd, mode) != 0) e = winsim::crt_errno_from_linux(errno);
  if (e == 0 && dur_fsync(fd) != 0) e = winsim::crt_errno_from_linux(errno);
  return e;
}

// Puts the temporary file (its bytes open on fd) in place over the target:
// flushed, renamed, the folder flushed (durable_commit). 0 or the runtime's
// error number; *in_place tells whether the target is the new file (also
// after a failed folder flush); when it is not, the temporary is removed.
int put_in_place(int fd, const std::string& temp, const std::string& host_file, bool* in_place) {
  const DurableResult put = durable_commit(fd, temp, host_file);
  *in_place = put.done;
  if (!put.done) dur_unlink(temp.c_str());
  return winsim::crt_errno_from_linux(put.error);
}

// The whole file, when it is a regular file (a FIFO or device would never
// answer, or answer forever): 0, or the Linux error number (ENOENT when
// there is none, winsim::NOT_A_REGULAR_FILE for what is not a file).
int read_whole(const std::string& host_file, std::string* text, unsigned* mode) {
  int fd = winsim::open_regular_file(host_file.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  struct stat st;
  int e = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (e == 0) *mode = st.st_mode & 07777;
  text->clear();
  char buf[8192];
  while (e == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return e;
}

// The configuration library's errors for the text the writer holds open,
// parsed and validated as a new file system's configuration: empty when it
// has none. Read through the writer's own descriptor, not by name.
std::string validation_errors(int hold, const std::string& name) {
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_WARNING) != 0 || !ctx)
    return winsim::crt_strerror(W_ENOMEM);
  int rc = parse_config_fd(ctx, CONFIG_MODE_NEW_FS, name.c_str(), nullptr, hold);
  std::string errors;
  for (const auto& m : ctx->messages)
    if (m.level == CONFIG_MSG_ERROR) errors += m.text + "\n";
  if (rc != 0 && errors.empty()) errors = "error " + std::to_string(rc) + "\n";
  config_context_free(ctx);
  return errors;
}

}  // namespace

void SimpCfgRoad::judge_file(const std::string& host_file) {
  struct stat st;
  if (::stat(host_file.c_str(), &st) != 0) {
    judged_ = errno == ENOENT ? Judged::Absent : Judged::None;
    return;
  }
  judged_ = Judged::Present;
  judged_dev_ = static_cast<uint64_t>(st.st_dev);
  judged_ino_ = static_cast<uint64_t>(st.st_ino);
  judged_size_ = static_cast<int64_t>(st.st_size);
  judged_ctime_ns_ = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

std::string SimpCfgRoad::changed_since_judged(const std::string& host_file) const {
  if (judged_ == Judged::None) return std::string();
  struct stat st;
  const bool present = ::stat(host_file.c_str(), &st) == 0;
  if (judged_ == Judged::Absent)
    return present ? "The configuration file was created by another program meanwhile; it was "
                     "left as it is."
                   : std::string();
  if (!present)
    return "The configuration file was removed by another program meanwhile; nothing was "
           "written.";
  const int64_t ctime_ns =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  if (static_cast<uint64_t>(st.st_dev) != judged_dev_ ||
      static_cast<uint64_t>(st.st_ino) != judged_ino_ ||
      static_cast<int64_t>(st.st_size) != judged_size_ || ctime_ns != judged_ctime_ns_)
    return "The configuration file was changed by another program meanwhile; it was left as it "
           "is.";
  return std::string();
}

bool SimpCfgRoad::check_fields(const WizardFields& fields) {
  // Each field's text is written into the file as a number statement's
  // value: anything but a number would be read as more statements.
  const struct {
    const char* heading;
    const std::string& text;
  } numbers[] = {{"File System Block Size", fields.block_size},
                 {"Stripe Size in Blocks", fields.stripe_breadth},
                 {"Maximum Connections", fields.max_connections}};
  for (const auto& f : numbers) {
    uint64_t value = 0;
    const char* why = nullptr;
    if (wizard_number_field(f.text.c_str(), &value, &why)) continue;
    error_box(dialog_, QStringLiteral("Invalid %1 '%2'\n%3")
                           .arg(QString::fromLatin1(f.heading), QString::fromLocal8Bit(f.text.c_str()),
                                QString::fromLatin1(why)));
    return false;
  }
  return true;
}

int SimpCfgRoad::write_cfg(const std::string& name, const std::string& block_size,
                           const std::string& stripe_breadth, const std::string& max_connections,
                           const std::vector<int>& rows) {
  const WizardFields fields{name, block_size, stripe_breadth, max_connections};
  if (!check_fields(fields)) return W_EINVAL;
  int e = prepare_cfg(fields, rows);
  if (e != 0) return e;
  std::string text;
  e = install_cfg(&text);
  if (e != 0) error_box(nullptr, QString::fromLocal8Bit(text.c_str()));
  return e;
}

void SimpCfgRoad::discard_prepared() {
  if (!prepared_temp_.empty()) {
    dur_unlink(prepared_temp_.c_str());
    // A folder the preparation made goes with its text (when nothing else
    // came into it meanwhile).
    if (prepared_made_folder_) ::rmdir(prepared_folder_.c_str());
  }
  release_prepared_hold();
  prepared_temp_.clear();
  prepared_made_folder_ = false;
}

void SimpCfgRoad::release_prepared_hold() {
  if (prepared_hold_ >= 0) ::close(prepared_hold_);
  prepared_hold_ = -1;
}

int SimpCfgRoad::prepare_cfg(const WizardFields& fields, const std::vector<int>& rows) {
  discard_prepared();
  const std::string& name = fields.name;
  const std::string& root = shell_.install_root();
  const QString qname = QString::fromStdString(name);

  // 1. The configuration folder, made when it is missing.
  std::string folder = root + "\\config";
  // Messages show the folder in the system's backslash form.
  const std::string shown_folder = winsim::backslashed(folder);
  std::string host_folder;
  if (!winsim::host_path(folder, &host_folder)) {
    error_box(nullptr, QStringLiteral("Cannot make the '%1' directory - %2")
                           .arg(QString::fromStdString(shown_folder), crt_text(W_EINVAL)));
    return W_EINVAL;
  }
  // A folder made here goes again when the text is refused below, so that
  // a refusal leaves the installation as it was.
  struct MadeFolder {
    const std::string& path;
    bool made = false;
    ~MadeFolder() {
      if (made) ::rmdir(path.c_str());
    }
  } made_folder{host_folder};
  if (::access(host_folder.c_str(), W_OK) != 0) {
    int e = 0;
    if (::mkdir(host_folder.c_str(), 0755) != 0) {
      e = winsim::crt_errno_from_linux(errno);
    } else {
      made_folder.made = true;
      if (::access(host_folder.c_str(), W_OK) != 0) e = winsim::crt_errno_from_linux(errno);
    }
    if (e != 0) {
      error_box(nullptr, QStringLiteral("Cannot make the '%1' directory - %2")
                             .arg(QString::fromStdString(shown_folder), crt_text(e)));
      return e;
    }
  }

  // 2. Every file system of the folder must load, and all be HA or none.
  int ha = 0, non_ha = 0, broken = 0;
  cfgrec_scan_dir(&ha, &non_ha, &broken);
  if (broken != 0) {
    titled_box(kRefusalCaption,
               QStringLiteral("There are one or more broken file system\n"
                              "configuration files.\n\n"
                              "You must resolve this problem before you\n"
                              "can create a new file system.\n\n"
                              "The 'File System Cfg (Advanced)' tool may\n"
                              "provide more assistance."),
               kError);
    return W_EINVAL;
  }
  if (ha != 0 && non_ha != 0) {
    titled_box(kRefusalCaption,
               QStringLiteral("Some file systems are configured with the\n"
                              "High Availability (HA) feature enabled\n"
                              "and some without.  They must all be \n"
                              "the same.\n\n"
                              "You must resolve this problem before you can\n"
                              "create a new file system."),
               kError);
    return W_EINVAL;
  }

  // 3. The numbers the fields name (checked by check_fields).
  uint64_t journal_mib = 0, connections = 0;
  const char* why = nullptr;
  if (!wizard_journal_mib(fields.block_size.c_str(), &journal_mib)) {
    box(nullptr, QStringLiteral("Internal Error: Invalid FS Block Size String"), kError);
    return W_EINVAL;
  }
  if (!wizard_number_field(fields.max_connections.c_str(), &connections, &why)) return W_EINVAL;

  // One disk type describes every selected device: its sectors are counted
  // in its sector size, so devices of another sector size would be given
  // another size than they have (1000000 sectors of 4096 bytes for a device
  // of 2000000 sectors of 512 bytes: four times its bytes).
  dvhinfo* devices = shell_.devices();
  auto written_sector_size = [](const dvhinfo& d) { return d.sector_size ? d.sector_size : 512; };
  for (int row : rows) {
    const dvhinfo& first = devices[rows.front()];
    const dvhinfo& d = devices[row];
    if (written_sector_size(d) == written_sector_size(first)) continue;
    error_box(nullptr,
              QStringLiteral("The selected disk devices do not all have the same sector size:\n"
                             "'%1' has %2-byte sectors, '%3' has %4-byte sectors.\n\n"
                             "The disks of a file system's stripe group must have one sector "
                             "size.")
                  .arg(QString::fromLocal8Bit(first.label))
                  .arg(written_sector_size(first))
                  .arg(QString::fromLocal8Bit(d.label))
                  .arg(written_sector_size(d)));
    return W_EINVAL;
  }

  // 4. The lines.
  std::string text;
  append_text(&text, format("#\n# File System '%s'\n#\n# Created by the simple configuration "
                            "tool.\n#\n\n",
                            name.c_str()));
  if (ha > 0) append_text(&text, "HaFsType\t\tHaUnmanaged\n");
  append_text(&text, format("BufferCacheSize\t\t%luM\n", 32ul));
  append_text(&text, format("ForceStripeAlignment\t%s\n", "Yes"));
  append_text(&text, format("FsBlockSize\t\t%s\n", fields.block_size.c_str()));
  append_text(&text, "GlobalSuperUser\t\tYes\n");
  append_text(&text, format("InodeCacheSize\t\t%luK\n", 32ul));
  append_text(&text, format("JournalSize\t\t%" PRIu64 "M\n", journal_mib));
  append_text(&text, format("MaxConnections\t\t%" PRIu64 "\n", connections));
  append_text(&text, format("MaxLogs\t\t\t%lu\n", 4ul));
  append_text(&text, format("MaxLogSize\t\t%luM\n", 4ul));
  append_text(&text, format("OpHangLimitSecs\t\t%lu\n", 180ul));
  append_text(&text, format("ThreadPoolSize\t\t%d\n", 16));
  append_text(&text, "WindowsSecurity\t\tYes\n");

  // The disk type: the smallest configured size among the selected devices
  // (the first of equal ones), with their sector size.
  const dvhinfo* smallest = nullptr;
  for (int row : rows) {
    const dvhinfo& d = devices[row];
    if (!smallest || static_cast<uint64_t>(d.size) < static_cast<uint64_t>(smallest->size))
      smallest = &d;
  }
  append_text(&text, format("\n[DiskType Disk_Generic]\nSectors %" PRIu64 "\nSectorSize %d\n",
                            static_cast<uint64_t>(smallest->size), smallest->sector_size));
  for (int row : rows)
    append_text(&text, format("\n[Disk %s]\nStatus UP\nType Disk_Generic\n", devices[row].label));
  append_text(&text, format("\n[StripeGroup Generic]\nStatus UP\nType Regular\nMetaData Yes\n"
                            "Journal Yes\nRead Enabled\nWrite Enabled\nStripeBreadth %s\n",
                            fields.stripe_breadth.c_str()));
  int position = 0;
  for (int row : rows) append_text(&text, format("Node %s %d\n", devices[row].label, position++));

  // 5. Written under a temporary name beside the file and flushed; then it
  // must validate as a new file system's configuration.
  std::string temp;
  int fd = make_temp(host_folder, name, &temp);
  if (fd < 0) {
    int e = errno ? winsim::crt_errno_from_linux(errno) : -1;
    error_box(nullptr,
              QStringLiteral("Error (%1) opening configuration file '%2'\n").arg(e).arg(qname));
    return e;
  }
  int e = finish_temp(fd, text, 0644);
  if (e != 0) {
    dur_unlink(temp.c_str());
    ::close(fd);
    error_box(nullptr, QStringLiteral("The '%1' file system configuration cannot be written - %2")
                           .arg(qname, crt_text(e)));
    return e;
  }
  const std::string errors = validation_errors(fd, name);
  if (!errors.empty()) {
    dur_unlink(temp.c_str());
    ::close(fd);
    error_box(nullptr, QStringLiteral("The '%1' file system configuration is not valid:\n\n%2\n"
                                      "Nothing was changed in the configuration folder.")
                           .arg(qname, QString::fromLocal8Bit(errors.c_str())));
    return W_EINVAL;
  }
  // The file must still be what the road judged before anything is
  // unmounted or stopped for it.
  const std::string changed = changed_since_judged(host_folder + "/" + name + ".cfg");
  if (!changed.empty()) {
    dur_unlink(temp.c_str());
    ::close(fd);
    error_box(nullptr, QString::fromStdString(changed));
    return W_EEXIST;
  }
  // Held until it is renamed into place or removed.
  prepared_temp_ = temp;
  prepared_hold_ = fd;
  prepared_file_ = host_folder + "/" + name + ".cfg";
  prepared_folder_ = host_folder;
  prepared_name_ = name;
  prepared_made_folder_ = made_folder.made;
  made_folder.made = false;
  return 0;
}

int SimpCfgRoad::install_cfg(std::string* message) {
  if (prepared_temp_.empty()) {
    *message = "The configuration file was not prepared.";
    return W_EINVAL;
  }
  const std::string temp = prepared_temp_;
  prepared_temp_.clear();
  prepared_made_folder_ = false;
  // What the rename replaces is kept, so that a failed creation can put it
  // back.
  std::string previous;
  unsigned previous_mode = 0;
  // The temporary becomes the file: its identity tells the file this road
  // installed from one another program put there later.
  struct stat own;
  if (::fstat(prepared_hold_, &own) != 0) own = {};
  // The file read is the file replaced: no other writer's change comes
  // between them.
  config_change_lock lock;
  int e = lock_folder(&lock, prepared_folder_);
  const char* why = e != 0 ? winsim::crt_strerror(e) : "";
  bool replaced = false;
  // Only over what the road judged (step 1's question): a file another
  // program made, replaced or removed since is not overwritten.
  std::string changed;
  if (e == 0) {
    changed = changed_since_judged(prepared_file_);
    if (!changed.empty()) {
      e = W_EEXIST;
      why = changed.c_str();
    }
  }
  if (e == 0) {
    const int read_errno = read_whole(prepared_file_, &previous, &previous_mode);
    replaced = read_errno == 0;
    if (read_errno != 0 && read_errno != ENOENT) {
      e = winsim::crt_errno_from_linux(read_errno);
      why = winsim::open_regular_error_text(read_errno);
    }
  }
  bool in_place = false;
  if (e == 0) {
    e = put_in_place(prepared_hold_, temp, prepared_file_, &in_place);
    why = winsim::crt_strerror(e);
  } else {
    dur_unlink(temp.c_str());
  }
  release_prepared_hold();
  if (e != 0 && !in_place) {
    *message = !changed.empty() ? changed
                                : "The '" + prepared_name_ +
                                      "' file system configuration cannot be written - " + why;
    return e;
  }
  installed_ = replaced ? Installed::Replaced : Installed::Created;
  installed_name_ = prepared_name_;
  installed_dev_ = static_cast<uint64_t>(own.st_dev);
  installed_ino_ = static_cast<uint64_t>(own.st_ino);
  previous_text_.swap(previous);
  previous_mode_ = previous_mode;
  if (e != 0) {
    // The new file took the name but may not survive a power cut: it is
    // undone as a failed creation undoes it, and both are said.
    *message = "The '" + prepared_name_ +
               "' file system configuration was written but could not be flushed to disk - " +
               why + "\n";
    lock.release();
    *message += put_back();
    return e;
  }
  return 0;
}

int SimpCfgRoad::lock_folder(config_change_lock* own, const std::string& host_folder) {
  return folder_lock_ ? 0 : own->take(nullptr, {host_folder});
}

std::string SimpCfgRoad::put_back() {
  const Installed what = installed_;
  installed_ = Installed::None;
  if (what == Installed::None) return std::string();
  std::string host_folder;
  if (!winsim::host_path(shell_.install_root() + "\\config", &host_folder))
    return "The configuration file could not be found to undo it.";
  const std::string host_file = host_folder + "/" + installed_name_ + ".cfg";
  // Another program may have written the file while the creation program
  // ran: its file is not this road's to remove or replace. The test and the
  // change are made under the folder's change lock.
  config_change_lock lock;
  if (int e = lock_folder(&lock, host_folder); e != 0) {
    previous_text_.clear();
    return "The configuration file could not be locked to undo it - " +
           std::string(winsim::crt_strerror(e));
  }
  struct stat now;
  const bool present = ::stat(host_file.c_str(), &now) == 0;
  if (present && (static_cast<uint64_t>(now.st_dev) != installed_dev_ ||
                  static_cast<uint64_t>(now.st_ino) != installed_ino_)) {
    previous_text_.clear();
    return "The configuration file was replaced by another program meanwhile; it was left as it "
           "is.";
  }
  if (!present && errno == ENOENT && what == Installed::Replaced) {
    previous_text_.clear();
    return "The configuration file was removed by another program meanwhile; it was left so.";
  }
  if (what == Installed::Created) {
    const DurableResult gone = durable_unlink(host_file);
    if (gone.error == 0 || (!gone.done && gone.error == ENOENT))
      return "The new configuration file was removed.";
    return std::string(gone.done ? "The new configuration file was removed but the removal could "
                                   "not be flushed to disk - "
                                 : "The new configuration file could not be removed - ") +
           winsim::crt_strerror(winsim::crt_errno_from_linux(gone.error));
  }
  std::string temp;
  int fd = make_temp(host_folder, installed_name_, &temp);
  int e = fd < 0 ? winsim::crt_errno_from_linux(errno) : finish_temp(fd, previous_text_, previous_mode_);
  if (fd >= 0 && e != 0) dur_unlink(temp.c_str());
  bool in_place = false;
  if (e == 0) e = put_in_place(fd, temp, host_file, &in_place);
  if (fd >= 0) ::close(fd);
  if (e != 0 && in_place) {
    previous_text_.clear();
    return "The previous configuration file was put back but could not be flushed to disk - " +
           std::string(winsim::crt_strerror(e));
  }
  previous_text_.clear();
  if (e != 0)
    return "The previous configuration file could not be put back - " +
           std::string(winsim::crt_strerror(e));
  return "The previous configuration file was put back.";
}
