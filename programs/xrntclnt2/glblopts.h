// The client's global options: the level of the events the file-system
// services log and whether critical events are shown on the desktop, kept as
// `SysLogLevel` and `NotifyDeskTop` (REG_DWORD) under the product key, and
// the dialog that edits them and restarts the services so they take effect
// (the restart unmounts and remounts every file system).
//
// Ownership: the dialog owns its two models (as stored, and edited). GUI
// thread only. The environment must outlive the dialog.
#pragma once

#include <QDialog>

#include <memory>

#include "clntcfg_env.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;

class CGlobalOpts {
 public:
  virtual ~CGlobalOpts() = default;

  // Reads both values; an absent value takes its default silently, an
  // unreadable one after a report. Returns 0.
  int ReadGlobalOpts();
  // Writes NotifyDeskTop, then SysLogLevel; the first failing status, or 0.
  int WriteGlobalOpts() const;
  bool operator==(const CGlobalOpts& other) const {
    return SysLogLevel == other.SysLogLevel && NotifyDeskTop == other.NotifyDeskTop;
  }

  int SysLogLevel = 6;
  int NotifyDeskTop = 1;
};

// The radio button that shows a stored level, and the level a radio button
// writes (4 when none is checked).
int glblopts_radio_of_level(int level);
int glblopts_level_of_radio(int radio_id);

class CGlblOptsDlg : public QDialog {
  Q_OBJECT

 public:
  CGlblOptsDlg(const ClntCfgEnv& env, QWidget* parent = nullptr);
  ~CGlblOptsDlg() override;

  int exec() override;

  QRadioButton* radio(int id) const;
  QCheckBox* notify() const { return notify_; }
  QLabel* restarting() const { return restarting_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  const CGlobalOpts* stored() const { return stored_.get(); }

  void OnGlobalOptionsOK();

 public slots:
  void done(int result) override;

 private:
  void OnInitDialog();
  int SaveGlobalOpts();

  ClntCfgEnv env_;
  std::unique_ptr<CGlobalOpts> stored_;
  std::unique_ptr<CGlobalOpts> edited_;
  bool ended_ = false;
  int end_result_ = 0;
  QRadioButton* radios_[5] = {};
  QCheckBox* notify_ = nullptr;
  QLabel* restarting_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
