// The folder browser of the mount properties' Mount Point page, behind an
// interface so tests can answer it: the program uses the Qt folder dialog over
// the host's drive folders, tests a scripted answer.
//
// The browser belongs to whoever made it and must outlive the sheet that uses
// it. GUI thread only.
#pragma once

#include <QString>

#include <string>

class QWidget;

class MntFolderBrowser {
 public:
  virtual ~MntFolderBrowser() = default;
  // Lets the user choose a folder. True with the folder's system path
  // ("C:\Mount\fs1"), its bytes as the host names it; false when the user
  // cancelled, or with *refused set when the chosen folder cannot be taken.
  virtual bool browse(QWidget* owner, const QString& title, std::string* system_path,
                      QString* refused) = 0;
};

// The Qt folder dialog over the drive folders of the host (drive X is the
// host folder that winsim maps "X:\" to). The chosen host folder is turned
// back into its drive path; a folder outside every drive is refused. The
// dialog hands names over as text: a folder whose name's bytes are not text
// comes back as another name, which is refused rather than taken.
class QtFolderBrowser : public MntFolderBrowser {
 public:
  bool browse(QWidget* owner, const QString& title, std::string* system_path,
              QString* refused) override;
};
