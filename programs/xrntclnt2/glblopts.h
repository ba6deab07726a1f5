// The client's global options: the level of the events the file-system
// services log and whether critical events are shown on the desktop, kept as
// `SysLogLevel` and `NotifyDeskTop` (REG_DWORD) under the product key, and
// the dialog that edits them and restarts the services so they take effect
// (the restart unmounts and remounts every file system).
//
// OK writes only the values the user changed, and only while the registry
// still holds what the dialog showed for them (the test and the writes are
// one registry transaction); when another program changed one of them
// meanwhile, the dialog asks, as the name servers dialog does, whether to
// discard the edits and show the options as they are now, or to write the
// edited values over them.
//
// Ownership: the dialog owns its two models (as stored, and edited). GUI
// thread only. The environment must outlive the dialog.
#pragma once

#include <QDialog>

#include <memory>

#include "clntcfg_env.h"
#include "winsim/status.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;

// The values of the model, as bits of a mask.
enum : unsigned { GLBLOPT_NOTIFY = 1, GLBLOPT_LEVEL = 2, GLBLOPT_ALL = 3 };
// WriteChangedGlobalOpts found a value changed by another program since it
// was shown: nothing was written.
constexpr int GLBLOPTS_STATUS_CHANGED = ERROR_INVALID_STATE;

class CGlobalOpts {
 public:
  virtual ~CGlobalOpts() = default;

  // Reads both values; an absent value takes its default silently, an
  // unreadable one after a report. Returns 0.
  int ReadGlobalOpts();
  // Writes NotifyDeskTop, then SysLogLevel, in one registry transaction:
  // 0, or the first failure (reported) with nothing written.
  int WriteGlobalOpts() const;
  // Writes the values of mask (NotifyDeskTop first) in one registry
  // transaction, made only while the registry still holds, for each of
  // them, the value shown has (read as ReadGlobalOpts reads it; shown null:
  // no test). GLBLOPTS_STATUS_CHANGED and nothing written when it does not;
  // else 0, or the first failure (reported in the words of the value's
  // write) with nothing written.
  int WriteChangedGlobalOpts(unsigned mask, const CGlobalOpts* shown) const;
  // The values in which this model differs from other.
  unsigned Differences(const CGlobalOpts& other) const;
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
  // Writes the changed values (asking when another program changed them
  // since they were shown) and reads the stored model again: 0, or non-zero
  // when the dialog stays open (a failure reported, or the edits discarded).
  int SaveGlobalOpts();
  // Checks the radio button and the check box of the stored model.
  void ShowStored();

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
