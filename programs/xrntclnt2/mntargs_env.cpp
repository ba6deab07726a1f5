// The Qt folder browser of the Mount Point page; see mntargs_env.h.
#include "mntargs_env.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>

#include <sys/stat.h>

#include <cctype>

#include "winsim/paths.h"

bool QtFolderBrowser::browse(QWidget* owner, const QString& title, std::string* system_path,
                             QString* refused) {
  // The host folder under which each drive letter has a folder of its own.
  const std::string drives = winsim::host_dir() + "/drives/";
  // The dialog starts in drive C's host folder.
  QString start = QString::fromStdString(winsim::host_path("C:\\"));
  QString chosen = QFileDialog::getExistingDirectory(owner, title, start,
                                                     QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  std::string host = QFile::encodeName(QDir::cleanPath(chosen)).toStdString();
  struct stat st;
  // The encoded name must stat as a directory. When it does not, the folder is refused with the
  // message below.
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (refused)
      *refused = QStringLiteral("The folder '%1' cannot be chosen here: its name is not text "
                                "this dialog can give back.")
                     .arg(chosen);
    return false;
  }
  // <host>/drives/<letter>[/rest] is "<LETTER>:\rest".
  if (host.compare(0, drives.size(), drives) != 0 || host.size() <= drives.size() ||
      !isalpha(static_cast<unsigned char>(host[drives.size()])) ||
      (host.size() > drives.size() + 1 && host[drives.size() + 1] != '/'))
    return false;
  // For example, <host>/drives/e/Mount/fs1 gives E:\Mount\fs1, and <host>/drives/e gives E:\. A
  // folder outside drives, or drives itself, returns false with refused left unset.
  std::string path(1, static_cast<char>(toupper(static_cast<unsigned char>(host[drives.size()]))));
  path += ":\\";
  std::string rest = host.size() > drives.size() + 2 ? host.substr(drives.size() + 2) : "";
  for (char& c : rest)
    if (c == '/') c = '\\';
  *system_path = path + rest;
  return true;
}
