// archive_file: moves a file aside to the first free numbered name beside it.
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/sysutil/durable_write.h"
#include "labeler_shell.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "wizard_road.h"

// Moves the file at path aside to path plus ".000", ".001" and so on up to ".998", taking the
// first free number, and returns the new name in the caller's form; every failure shows an error
// box and returns an empty string.
std::string archive_file(LabelerShell& shell, const std::string& path) {
  constexpr unsigned kError = MB_OK | MB_ICONERROR | MB_TOPMOST;
  std::string host;
  // A path with no host form is refused as EINVAL before any name is tried.
  if (!winsim::host_path(path, &host)) {
    shell.box(nullptr, QStringLiteral("Cannot archive file '%1' - %2")
                           .arg(QString::fromStdString(path),
                                QString::fromLocal8Bit(std::strerror(EINVAL))),
              kError);
    return std::string();
  }
  int last_errno = 0;
  for (int n = 0; n <= 998; ++n) {
    char suffix[8];
    // Three digits after the dot, e.g. n = 7 gives ".007", five bytes with its terminator.
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    struct stat st;
    // lstat, so a symbolic link, even a dangling one, holds its number.
    if (::lstat((host + suffix).c_str(), &st) == 0) {
      last_errno = EEXIST;
      continue;
    }
    std::string new_name = path + suffix;
    // Never over a file that took the name meanwhile; the move is flushed
    // with its folder.
    const DurableResult moved = durable_rename(host, host + suffix, DURABLE_NO_REPLACE);
    // A name taken between the lstat and the rename moves on to the next number.
    if (!moved.done && moved.error == EEXIST) {
      last_errno = EEXIST;
      continue;
    }
    if (moved.error != 0) {
      shell.box(nullptr, QStringLiteral("Cannot move file '%1' to '%2' - %3")
                             .arg(QString::fromStdString(path), QString::fromStdString(new_name),
                                  QString::fromLocal8Bit(std::strerror(moved.error))),
                kError);
      return std::string();
    }
    return new_name;
  }
  // Reached only when all 999 names were taken, so last_errno is EEXIST here.
  shell.box(nullptr, QStringLiteral("Cannot archive file '%1' - %2")
                         .arg(QString::fromStdString(path),
                              QString::fromLocal8Bit(std::strerror(last_errno))),
            kError);
  return std::string();
}
