// The pages of the console's property sheets (dialogs 109, 120, 147, 115).
// Each works on the console's current FSM and selected stripe group; pages
// keep no state beyond their controls. GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "console_env.h"
#include "console_state.h"
#include "libhyadmin/hyadmin.h"
#include "property_sheet.h"


class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QRadioButton;
class QToolButton;

// An up-down control with a buddy field: up and down buttons step its
// position within its range; before each move deltaPos gives the page the
// position the step aims at.
class UpDown : public QWidget {
  Q_OBJECT

 public:
  UpDown(int id, QLineEdit* buddy, bool buddy_int, QWidget* parent);
  void set_range(int low, int high);
  int low() const { return low_; }
  int high() const { return high_; }
  int pos() const { return pos_; }
  // Sets the position (kept within the range); an integer buddy follows.
  void set_pos(int pos);
  // One click: +1 up, -1 down.
  void step(int delta);
  QLineEdit* buddy() const { return buddy_; }

 signals:
  void deltaPos(UpDown* self, int new_pos);

 private:
  QLineEdit* buddy_;
  bool buddy_int_;
  int low_ = 0;
  int high_ = 100;
  int pos_ = 0;
};

class FsPage : public PropertyPage {
  Q_OBJECT

 public:
  FsPage(const ConsoleEnv& env, ConsoleState& state, QWidget* parent);
  void init_page() override;

 private:
  void on_quotas_clicked(bool checked);
  void on_brls_clicked();
  const ConsoleEnv& env_;
  ConsoleState& state_;
  bool quotas_read_ = false;  // the quota state last read (unchecked until read)
  bool brls_read_ = false;    // the locking state last read (unchecked until read)
};

class SgPage : public PropertyPage {
  Q_OBJECT

 public:
  SgPage(const ConsoleEnv& env, ConsoleState& state, QWidget* parent);
  void init_page() override;

 private:
  // Sends Up (true) or Down for the stripe group the page shows, found by
  // its name, and shows the group's state read back; a request that fails
  // or is not sent shows its message ("Up stripe group failed", with
  // ": Permission Denied" when refused for the privilege, or with why the
  // group shown cannot be found).
  void change_state(bool up);
  // The index of the group the page shows, as the FSM numbers its groups
  // now: -1 after saying why there is none.
  int shown_group_index(bool up);
  // Checks the button of up_read_ (neither while it is -1).
  void show_state();
  const ConsoleEnv& env_;
  ConsoleState& state_;
  int up_read_ = -1;  // the state last read: 1 up, 0 down, -1 not read
  bool named_ = false;  // the page shows a group, by this name
  std::string name_;
};

// The user (kind 1) or group (kind 2) quota page.
class QuotaPage : public PropertyPage {
  Q_OBJECT

 public:
  QuotaPage(const ConsoleEnv& env, ConsoleState& state, int kind, QWidget* parent);
  void init_page() override;
  void get_quota();
  void set_quota();

 private:
  void on_delta_pos(UpDown* updown, int new_pos);
  void fail(const char* text, const char* caption, unsigned type);
  // False, with "<failed>: <kind> is too long ..." (or "... contains a NUL
  // character") said, for a name the quota request cannot carry whole.
  bool refuse_unfit_name(const char* kind, const char* failed, const std::string& name);
  // The limit and time fields from a quota record.
  void show_limits(const QuotaInfo& q);
  // The limits to send for what the fields hold (typed): a limit the user
  // did not change since Get is sent as the FSM holds it now. False, after
  // saying why, when nothing is to be sent: the FSM's quota cannot be read,
  // or a limit the user changed was changed by another administrator too
  // and the user chose to see the FSM's.
  bool merge_with_current(const std::string& name, QuotaInfo* typed);
  const ConsoleEnv& env_;
  ConsoleState& state_;
  int kind_;
  // The quota the fields were last filled from (by Get, or by a Set that
  // showed what the FSM holds), and for which name; none before.
  bool read_valid_ = false;
  std::string read_name_;
  QuotaInfo read_{};
};

class DebugPage : public PropertyPage {
  Q_OBJECT

 public:
  DebugPage(const ConsoleEnv& env, ConsoleState& state, QWidget* parent);
  void init_page() override;

 private:
  // Reads the FSM's mask and sends it with the clicked bit changed; when it
  // cannot be read or sent or the FSM refuses it, the click is undone and
  // the failure said.
  void on_flag_clicked(int bit, bool checked);
  // The 32 boxes and the text from a mask.
  void show_mask(uint32_t mask);
  const ConsoleEnv& env_;
  ConsoleState& state_;
};

// Control id of the Debug page's box for each bit of the debug mask.
extern const int debug_flag_ids[32];
extern const char* const debug_flag_texts[32];
