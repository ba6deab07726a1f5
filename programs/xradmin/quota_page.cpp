// Quota Properties pages (dialog 147), the user page and its group twin:
// Get Quota reads a name's quota into the fields, Set Quota writes the
// fields back; every outcome is reported in a box, and a failed read leaves
// the fields as they were.
//
// Set Quota reads the FSM's quota again right before it writes: a limit the
// user did not change since Get is written as the FSM holds it now, so what
// another administrator set meanwhile stays; when a limit the user changed
// was also changed by another administrator, the user is asked whether to
// see the FSM's limits (nothing written) or write the changes over them.
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cstring>

#include "admin_api.h"
#include "common/base/name_table.h"
#include "console_pages.h"
#include "console_text.h"
#include "controls.h"
#include "quota_units.h"
#include "resource.h"
#include "winsim/msgbox.h"

namespace {

struct QuotaTexts {
  const char* group_caption;
  const char* name_kind;
  const char* empty_name;
  const char* no_record;
  const char* read_failed;
  const char* no_privilege;
  const char* write_failed;
  const char* bad_input;
  const char* adjusted;
};

// The question when another administrator changed a limit the user changed
// too, in the form of the client program's Global Options.
// %1 is "user" or "group", %2 the name.
const char* const kChangedText =
    "The quota of %1 '%2' has been changed by another\n"
    "administrator.  Answer 'Yes' to discard your changes and reload\n"
    "the quota, or 'No' to save your current changes and\n"
    "overwrite the quota\n\n"
    "Discard your changes and reload the quota?";

const QuotaTexts kUserTexts = {"User Name",
                               "User name",
                               "No user name specified",
                               "No quota record for user: %1",
                               "Get user quota failed",
                               "Set user quota failed: Permission Denied",
                               "Set user quota failed",
                               "Set user quota failed: Input Error",
                               "User quota set to the limits shown:\nthe file system keeps them "
                               "in whole blocks"};
const QuotaTexts kGroupTexts = {"Group Name",
                                "Group name",
                                "No group name specified",
                                "No quota record for group: %1",
                                "Get group quota failed",
                                "Set group quota failed: Permission Denied",
                                "Set group quota failed",
                                "Set group quota failed: Input Error",
                                "Group quota set to the limits shown:\nthe file system keeps them "
                                "in whole blocks"};

const QuotaTexts& texts_of(int kind) { return kind == 2 ? kGroupTexts : kUserTexts; }

// A field's text as the page reads it, whole: a text cut to fit would be
// another name or another number.
std::string field_text(QWidget* page, int id) {
  return find_control<QLineEdit>(page, id)->text().toLocal8Bit().toStdString();
}

}  // namespace

QuotaPage::QuotaPage(const ConsoleEnv& env, ConsoleState& state, int kind, QWidget* parent)
    : PropertyPage(parent), env_(env), state_(state), kind_(kind) {
  setObjectName(dialog_name(IDD_QUOTA_PAGE));
  setWindowTitle(QStringLiteral("Quota Properties"));
  auto* layout = new QVBoxLayout(this);

  auto* name_group = make_control<QGroupBox>(this, IDC_Q_NAMEGROUP);
  auto* nl = new QVBoxLayout(name_group);
  nl->addWidget(make_control<QLineEdit>(name_group, IDC_Q_NAME));
  layout->addWidget(name_group);

  auto* usage = new QFormLayout;
  usage->addRow(QStringLiteral("In Use:"), make_control<QLabel>(this, IDC_Q_INUSE));
  auto* bar = make_control<QProgressBar>(this, IDC_Q_USAGE);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);  // the text beside it gives the figure
  usage->addRow(QStringLiteral("Usage:"), bar);
  usage->addRow(QString(), make_control<QLabel>(this, IDC_Q_PERCENT));
  layout->addLayout(usage);

  auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
  auto* settings = new QGroupBox(QStringLiteral("Quota Settings"), this);
  auto* sl = new QGridLayout(settings);
  auto add_limit = [&](int row, const char* label, int number_id, int unit_id, int spin_id) {
    auto* number = make_control<QLineEdit>(settings, number_id);
    auto* unit = make_control<QLineEdit>(settings, unit_id);
    auto* spin = new UpDown(spin_id, unit, false, settings);
    sl->addWidget(new QLabel(QString::fromLatin1(label), settings), row, 0);
    sl->addWidget(number, row, 1);
    sl->addWidget(unit, row, 2);
    sl->addWidget(spin, row, 3);
    connect(spin, &UpDown::deltaPos, this, &QuotaPage::on_delta_pos);
  };
  add_limit(0, "Hard Limit:", IDC_Q_HARD, IDC_Q_HARDUNIT, IDC_Q_HARDSPIN);
  add_limit(1, "Soft Limit:", IDC_Q_SOFT, IDC_Q_SOFTUNIT, IDC_Q_SOFTSPIN);
  auto* time = new QGroupBox(QStringLiteral("Time Limit"), settings);
  auto* tl = new QHBoxLayout(time);
  auto add_time = [&](const char* label, int field_id, int spin_id) {
    auto* field = make_control<QLineEdit>(time, field_id);
    field->setValidator(digits);
    auto* spin = new UpDown(spin_id, field, true, time);
    tl->addWidget(field);
    tl->addWidget(spin);
    tl->addWidget(new QLabel(QString::fromLatin1(label), time));
    connect(spin, &UpDown::deltaPos, this, &QuotaPage::on_delta_pos);
  };
  add_time("Days", IDC_Q_DAYS, IDC_Q_DAYSSPIN);
  add_time("Hours", IDC_Q_HOURS, IDC_Q_HOURSSPIN);
  add_time("Minutes", IDC_Q_MINUTES, IDC_Q_MINUTESSPIN);
  sl->addWidget(time, 2, 0, 1, 4);
  layout->addWidget(settings);

  auto* buttons = new QHBoxLayout;
  auto* get = make_control<QPushButton>(this, IDC_Q_GET, QStringLiteral("Get Quota"));
  auto* set = make_control<QPushButton>(this, IDC_Q_SET, QStringLiteral("Set Quota"));
  buttons->addWidget(get);
  buttons->addWidget(set);
  layout->addLayout(buttons);
  connect(get, &QPushButton::clicked, this, &QuotaPage::get_quota);
  connect(set, &QPushButton::clicked, this, &QuotaPage::set_quota);
}

void QuotaPage::init_page() {
  find_control<QGroupBox>(this, IDC_Q_NAMEGROUP)
      ->setTitle(QString::fromLatin1(texts_of(kind_).group_caption));
  findChild<UpDown*>(control_name(IDC_Q_HARDSPIN))->set_range(0, 5);
  findChild<UpDown*>(control_name(IDC_Q_SOFTSPIN))->set_range(0, 5);
  findChild<UpDown*>(control_name(IDC_Q_MINUTESSPIN))->set_range(0, 59);
  findChild<UpDown*>(control_name(IDC_Q_HOURSSPIN))->set_range(0, 23);
  findChild<UpDown*>(control_name(IDC_Q_DAYSSPIN))->set_range(0, 9999);
}

void QuotaPage::on_delta_pos(UpDown* updown, int new_pos) {
  QLineEdit* buddy = updown->buddy();
  bool unit_field = buddy->objectName() == control_name(IDC_Q_HARDUNIT) ||
                    buddy->objectName() == control_name(IDC_Q_SOFTUNIT);
  if (unit_field) {
    if (new_pos >= 0 && new_pos <= 6) buddy->setText(QString::fromLatin1(quota_units[new_pos]));
  } else {
    buddy->setText(QString::number(new_pos));
  }
}

void QuotaPage::fail(const char* text, const char* caption, unsigned type) {
  env_.prompter->show(this, QString::fromLatin1(caption), QString::fromLatin1(text), type);
}

bool QuotaPage::refuse_unfit_name(const char* kind, const char* failed, const std::string& name) {
  // Not asked for under a name cut to fit the request, or ended early by a
  // NUL typed into it: refused, with why.
  std::string reason;
  if (name_bytes_fit(name, NAME_QUOTA_MAX, kind, &reason)) return true;
  env_.prompter->show(this, QStringLiteral("ERROR"),
                      QStringLiteral("%1: %2").arg(QString::fromLatin1(failed),
                                                   QString::fromStdString(reason)),
                      MB_OK);
  return false;
}

void QuotaPage::get_quota() {
  const QuotaTexts& t = texts_of(kind_);
  std::string name = field_text(this, IDC_Q_NAME);
  if (name.empty()) {
    fail(t.empty_name, "ERROR", MB_ICONERROR);
    return;
  }
  if (!refuse_unfit_name(t.name_kind, t.read_failed, name)) return;
  QuotaInfo q{};
  int rc = kind_ == 2 ? env_.admin->get_group_quota(state_.current_fsm, name.c_str(), &q)
                      : env_.admin->get_user_quota(state_.current_fsm, name.c_str(), &q);
  if (rc == 2) {
    // No record: no limits, which the zeros below show.
    env_.prompter->show(this, QStringLiteral("Not Found"),
                        QString::fromLatin1(t.no_record).arg(QString::fromLocal8Bit(name.c_str())),
                        MB_OK);
  } else if (rc != 0) {
    // Nothing was read: the fields keep what they showed, not zeros the FSM
    // never reported (which a following Set Quota would write).
    fail(t.read_failed, "ERROR", MB_OK);
    return;
  }
  read_valid_ = true;
  read_name_ = name;
  read_ = q;

  // The amount whole: 2^63 bytes and more are not a negative size.
  find_control<QLabel>(this, IDC_Q_INUSE)
      ->setText(QString::fromStdString(size_text(*env_.admin, q.in_use)));

  const int64_t pct = q.soft_limit != 0 ? percent_of(q.in_use, q.soft_limit) : 0;
  auto* bar = find_control<QProgressBar>(this, IDC_Q_USAGE);
  auto* pct_text = find_control<QLabel>(this, IDC_Q_PERCENT);
  if (pct < 0 || pct > 100) {
    bar->setValue(100);
    pct_text->setText(QStringLiteral("Over 100%"));
  } else {
    bar->setValue(static_cast<int>(pct));
    pct_text->setText(QStringLiteral("%1%").arg(pct));
  }

  show_limits(q);
}

void QuotaPage::show_limits(const QuotaInfo& q) {
  UnitAmount hard = bytes_to_unit(q.hard_limit);
  UnitAmount soft = bytes_to_unit(q.soft_limit);
  find_control<QLineEdit>(this, IDC_Q_HARD)->setText(QString::fromStdString(hard.number));
  find_control<QLineEdit>(this, IDC_Q_HARDUNIT)->setText(QString::fromStdString(hard.unit));
  find_control<QLineEdit>(this, IDC_Q_SOFT)->setText(QString::fromStdString(soft.number));
  find_control<QLineEdit>(this, IDC_Q_SOFTUNIT)->setText(QString::fromStdString(soft.unit));

  MinutesSplit split = minutes_split(q.time_limit);
  const struct {
    int spin;
    uint32_t value;
  } times[] = {{IDC_Q_DAYSSPIN, split.days},
               {IDC_Q_HOURSSPIN, split.hours},
               {IDC_Q_MINUTESSPIN, split.minutes}};
  for (const auto& t : times) {
    auto* spin = findChild<UpDown*>(control_name(t.spin));
    spin->set_pos(static_cast<int>(t.value));
    // The field shows the value read also past the up-down's range, which
    // bounds only its steps: a Set Quota that follows writes back what was
    // read, not a limit cut to the range.
    spin->buddy()->setText(QString::number(t.value));
  }
}

bool QuotaPage::merge_with_current(const std::string& name, QuotaInfo* typed) {
  const QuotaTexts& t = texts_of(kind_);
  QuotaInfo now{};
  int rc = kind_ == 2 ? env_.admin->get_group_quota(state_.current_fsm, name.c_str(), &now)
                      : env_.admin->get_user_quota(state_.current_fsm, name.c_str(), &now);
  if (rc == 2) {
    now = QuotaInfo{};  // no record any more: no limits
  } else if (rc != 0) {
    fail(t.read_failed, "ERROR", MB_OK);
    return false;
  }
  // Each limit: kept as the FSM holds it when the user did not change it;
  // a conflict when both changed it, to different values.
  bool conflict = false;
  QuotaInfo merged = *typed;
  auto merge = [&]<typename T>(T QuotaInfo::*field) {
    const bool changed_here = typed->*field != read_.*field;
    const bool changed_there = now.*field != read_.*field;
    if (!changed_here)
      merged.*field = now.*field;
    else if (changed_there && typed->*field != now.*field)
      conflict = true;
  };
  merge(&QuotaInfo::hard_limit);
  merge(&QuotaInfo::soft_limit);
  merge(&QuotaInfo::time_limit);
  if (conflict &&
      env_.prompter->show(
          this,
          kind_ == 2 ? QStringLiteral("Warning Group Quota Changed")
                     : QStringLiteral("Warning User Quota Changed"),
          QString::fromLatin1(kChangedText)
              .arg(kind_ == 2 ? QStringLiteral("group") : QStringLiteral("user"),
                   QString::fromLocal8Bit(name.c_str())),
          MB_YESNO | MB_ICONWARNING) == IDYES) {
    // The edits go; the fields show the quota as the FSM holds it now.
    read_ = now;
    show_limits(now);
    return false;
  }
  *typed = merged;
  return true;
}

void QuotaPage::set_quota() {
  const QuotaTexts& t = texts_of(kind_);
  QuotaInfo q{};
  std::string name = field_text(this, IDC_Q_NAME);
  if (name.empty()) {
    fail(t.empty_name, "ERROR", MB_ICONERROR);
    return;
  }

  // Each field must hold its number alone (a unit for the unit fields),
  // and the name must fit the request whole; a limit that does not fit 64
  // bits in bytes, or a time limit beyond 32 bits of minutes, is refused like
  // a malformed one instead of wrapping. Nothing is sent for a refused field,
  // so a typing error never becomes a limit.
  if (!refuse_unfit_name(t.name_kind, t.write_failed, name)) return;
  uint64_t values[2] = {0, 0};
  const int limit_fields[2][2] = {{IDC_Q_HARD, IDC_Q_HARDUNIT}, {IDC_Q_SOFT, IDC_Q_SOFTUNIT}};
  for (int i = 0; i < 2; ++i) {
    std::string number = field_text(this, limit_fields[i][0]);
    uint64_t mult = unit_multiplier(field_text(this, limit_fields[i][1]));
    uint64_t n = 0;
    if (!parse_field_u64(number, &n) || mult == 0) {
      fail(t.bad_input, "ERROR", MB_OK);
      return;
    }
    if (n > UINT64_MAX / mult) {
      fail(t.bad_input, "ERROR", MB_OK);
      return;
    }
    values[i] = n * mult;
  }
  uint64_t parts[3] = {0, 0, 0};
  const int time_fields[3] = {IDC_Q_DAYS, IDC_Q_HOURS, IDC_Q_MINUTES};
  for (int i = 0; i < 3; ++i) {
    std::string text = field_text(this, time_fields[i]);
    if (!parse_field_u64(text, &parts[i]) || parts[i] > UINT32_MAX) {
      fail(t.bad_input, "ERROR", MB_OK);
      return;
    }
  }
  uint64_t minutes = minutes_join(parts[0], parts[1], parts[2]);
  if (minutes > UINT32_MAX) {
    fail(t.bad_input, "ERROR", MB_OK);
    return;
  }
  q.hard_limit = values[0];
  q.soft_limit = values[1];
  q.time_limit = static_cast<uint32_t>(minutes);
  // The fields hold the quota Get read for this name: what the user did not
  // change is sent as the FSM holds it now.
  if (read_valid_ && read_name_ == name && !merge_with_current(name, &q)) return;
  const QuotaInfo sent = q;

  int rc = kind_ == 2 ? env_.admin->set_group_quota(state_.current_fsm, name.c_str(), &q)
                      : env_.admin->set_user_quota(state_.current_fsm, name.c_str(), &q);
  if (rc == 1) {
    fail(t.no_privilege, "ERROR", MB_OK);
    return;
  }
  if (rc != 0) {
    fail(t.write_failed, "ERROR", MB_OK);
    return;
  }
  // The fields now show what the FSM holds: the request answers with it.
  read_valid_ = true;
  read_name_ = name;
  read_ = q;
  if (q.hard_limit != sent.hard_limit || q.soft_limit != sent.soft_limit ||
      q.time_limit != sent.time_limit) {
    // The FSM keeps limits in whole blocks: a limit below a block is no
    // limit at all. The fields show what it holds, not the limits sent, and
    // the box says so.
    show_limits(q);
    fail(t.adjusted, "WARNING", MB_ICONWARNING);
  } else if (sent.hard_limit != values[0] || sent.soft_limit != values[1] ||
             sent.time_limit != static_cast<uint32_t>(minutes)) {
    // Limits the user did not change were sent as another administrator
    // set them: the fields show them.
    show_limits(q);
  }
}
