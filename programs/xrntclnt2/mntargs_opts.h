// The Advanced Mount Options page of the mount properties sheet (dialog
// 132): thread counts, message retries and time-outs, the token hold time,
// the I/O retry and penalty times, and six mount option bits.
//
// Edits the entry's working record; owned by the sheet. GUI thread only.
#pragma once

#include "mntargs_page.h"

class QCheckBox;
class QRadioButton;

class CMntArgsPropOpts : public CMntArgsPage {
  Q_OBJECT

 public:
  CMntArgsPropOpts(CMntArgsEditDlg* sheet, QWidget* parent);

  void init_page() override;
  bool apply_check() override;
  void UpdateModified() override;

  void LoadControls();
  // Reads the controls into the working record: false when a value could
  // not be taken (with report: after a message).
  bool ReadControls(bool report);

 protected:
  bool skip_field(int control) const override;

 private:
  void on_changed();
  void update_enabling();

  struct OptionBox {
    int control;
    uint64_t bit;
    QCheckBox* box;
  };
  std::vector<OptionBox> options_;
  QRadioButton* timeouts_;  // 1240 "Allow I/O Timeouts"
  QRadioButton* forever_;   // 1241 "Retry I/O's Forever"
};
