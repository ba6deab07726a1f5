// The Advanced Cache Options page of the mount properties sheet (dialog
// 134): the metadata and data buffer caches' sizes, water marks, periods and
// threads, the attribute flush periods, the directory cache, and the data
// buffer cache and access-time option bits.
//
// Edits the entry's working record; owned by the sheet. GUI thread only.
#pragma once

#include "mntargs_page.h"

class QCheckBox;

class CMntArgsPropCache : public CMntArgsPage {
  Q_OBJECT

 public:
  CMntArgsPropCache(CMntArgsEditDlg* sheet, QWidget* parent);

  void init_page() override;
  bool apply_check() override;
  void UpdateModified() override;

  void LoadControls();
  bool ReadControls(bool report);

 private:
  void on_changed();
  // The data buffer cache's own boxes follow its check box.
  void update_enabling();

  QCheckBox* cache_on_;  // 1313
  QCheckBox* atime_;     // 1314
};
