// The client's global options and their dialog; see glblopts.h.
#include "glblopts.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

#include <new>

#include "clntcfg_ids.h"
#include "common/startup/root.h"
#include "mountcfg/errbox.h"
#include "mountcfg/regval.h"
#include "winsim/msgbox.h"
#include "winsim/registry.h"

namespace {

// The registry value names under XRFS_PRODUCT_KEY. The read helpers read them, and
// WriteChangedGlobalOpts writes them through its table.
constexpr const char* kNotify = "NotifyDeskTop";
constexpr const char* kLevel = "SysLogLevel";

// The question when another program changed a value the dialog is about to
// write, in the words of the name servers dialog's.
const char* const kChangedText =
    "The global options have been changed by another\n"
    "process.  Answer 'Yes' to discard your changes and reload\n"
    "the options, or 'No' to save your current changes and\n"
    "overwrite the options\n\n"
    "Discard your changes and reload the options?";

// One value as the model reads it: the registry's status, with *out the
// model's value (its default when the value cannot be read).
int read_notify(int* out) {
  // Any non-zero stored number reads as 1, so a stored 5 and a stored 1 both match a model value
  // of 1. On any failure the value is 1, the same as CGlobalOpts's default.
  DWORD value = 0;
  int rc = RegReadDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, kNotify, &value);
  *out = rc == 0 ? (value != 0 ? 1 : 0) : 1;
  return rc;
}

int read_level(int* out) {
  // On failure the value is 6, the same as CGlobalOpts's default. A stored 0x80000000 is clamped
  // to 0x7FFFFFFF, which glblopts_radio_of_level shows as Error.
  DWORD value = 0;
  int rc = RegReadDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, kLevel, &value);
  // A stored number beyond int is still "above 7".
  *out = rc == 0 ? (value > 0x7FFFFFFF ? 0x7FFFFFFF : int(value)) : 6;
  return rc;
}

// A read whose failure says the value is absent or not a number (the model
// takes its default, as the dialog showed it), rather than that the
// registry could not be read.
bool value_unreadable(int rc) { return rc == 2 || rc == static_cast<int>(ERROR_MORE_DATA); }

// These texts are used for a failed write of the value. The same text is used when the pre-write
// read fails, and the first selected value's text is used when the commit fails.
const char* const kNotifyWriteError = "Error writing 'Notify Desktop' value\nto Windows Registry";
const char* const kLevelWriteError = "Error writing 'Syslog Level' value\nto Windows Registry";

// Each row holds a radio's control id, its caption and the level it writes.
struct RadioRow {
  int id;
  const char* text;
  int level;
};
// radios_[i] is built from kRadios[i], so radio() and OnGlobalOptionsOK index both arrays
// together. Levels 0, 1 and 6 have no radio of their own.
constexpr RadioRow kRadios[5] = {{IDC_GO_CRITICAL, "Critical", 2},
                                 {IDC_GO_ERROR, "Error", 3},
                                 {IDC_GO_WARNING, "Warning", 4},
                                 {IDC_GO_INFO, "Informational", 5},
                                 {IDC_GO_DEBUG, "Debug", 7}};

}  // namespace

// Only status 2 passes silently here; any other read failure is reported as a note. Either way the
// helpers have already put the default into the field, and the method returns 0.
int CGlobalOpts::ReadGlobalOpts() {
  int rc = read_notify(&NotifyDeskTop);
  if (rc != 0 && rc != 2)
    ReportError(ERRBOX_NOTE, rc, "Error reading 'Notify Desktop' value\nfrom Windows Registry");
  rc = read_level(&SysLogLevel);
  if (rc != 0 && rc != 2)
    ReportError(ERRBOX_NOTE, rc, "Error reading 'Syslog Level' value\nfrom Windows Registry");
  return 0;
}

int CGlobalOpts::WriteGlobalOpts() const { return WriteChangedGlobalOpts(GLBLOPT_ALL, nullptr); }

// For example, edited level 5 against stored 6 with equal notify flags gives GLBLOPT_LEVEL (2).
unsigned CGlobalOpts::Differences(const CGlobalOpts& other) const {
  return (NotifyDeskTop != other.NotifyDeskTop ? GLBLOPT_NOTIFY : 0u) |
         (SysLogLevel != other.SysLogLevel ? GLBLOPT_LEVEL : 0u);
}

// Every selected value is tested in a first pass before any RegWriteDword. A changed value
// therefore returns before anything is written. first keeps the first selected entry so a failed
// commit can be reported in its words.
int CGlobalOpts::WriteChangedGlobalOpts(unsigned mask, const CGlobalOpts* shown) const {
  struct Value {
    unsigned bit;
    const char* name;
    int (*read)(int*);
    // The member pointer lets one loop compare shown's field and write this object's field.
    int CGlobalOpts::*field;
    const char* write_error;
  } const values[] = {
      {GLBLOPT_NOTIFY, kNotify, read_notify, &CGlobalOpts::NotifyDeskTop, kNotifyWriteError},
      {GLBLOPT_LEVEL, kLevel, read_level, &CGlobalOpts::SysLogLevel, kLevelWriteError},
  };
  winsim::RegTransaction txn;
  const Value* first = nullptr;
  for (const Value& v : values) {
    if (!(mask & v.bit)) continue;
    if (!first) first = &v;
    // A null shown skips the test. SaveGlobalOpts passes null after the user chose to overwrite.
    if (!shown) continue;
    int now = 0;
    int rc = v.read(&now);
    // An absent or non-number value reads as the default. shown held that same default when it was
    // read, so a missing value does not count as a change.
    if (rc != 0 && !value_unreadable(rc)) {
      ReportError(ERRBOX_NOTE, rc, "%s", v.write_error);
      return rc;
    }
    // For example, shown level 6 against a registry that now holds 4 returns
    // GLBLOPTS_STATUS_CHANGED.
    if (now != shown->*v.field) return GLBLOPTS_STATUS_CHANGED;
  }
  // An empty mask writes nothing and returns 0 without committing.
  if (!first) return 0;
  for (const Value& v : values) {
    if (!(mask & v.bit)) continue;
    int rc = RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, v.name, DWORD(this->*v.field));
    if (rc != 0) {
      ReportError(ERRBOX_NOTE, rc, "%s", v.write_error);
      return rc;
    }
  }
  // The writes take effect through this commit.
  int rc = txn.commit();
  if (rc != 0) ReportError(ERRBOX_NOTE, rc, "%s", first->write_error);
  return rc;
}

// 0, 1, 2 and negative levels map to Critical; 3 and 8 or more map to Error; 4 maps to Warning; 5
// and 6 map to Informational; only 7 maps to Debug. Every level gets one of the five ids, so
// ShowStored never receives a null radio.
int glblopts_radio_of_level(int level) {
  if (level <= 2) return IDC_GO_CRITICAL;
  if (level == 3 || level > 7) return IDC_GO_ERROR;
  if (level == 4) return IDC_GO_WARNING;
  if (level == 5 || level == 6) return IDC_GO_INFO;
  return IDC_GO_DEBUG;
}

int glblopts_level_of_radio(int radio_id) {
  for (const RadioRow& r : kRadios)
    if (r.id == radio_id) return r.level;
  // An id not in kRadios gives Warning's level.
  return 4;
}

// Each control is named "c" plus its id. OnInitDialog runs inside the constructor and may end the
// dialog before exec is called.
CGlblOptsDlg::CGlblOptsDlg(const ClntCfgEnv& env, QWidget* parent) : QDialog(parent), env_(env) {
  setObjectName(QStringLiteral("c%1").arg(IDD_GLOBALOPTS));
  setWindowTitle(QStringLiteral("Global Client Options"));
  auto* layout = new QVBoxLayout(this);
  auto* banner = new QLabel(this);
  banner->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
  layout->addWidget(banner);
  auto* group = new QGroupBox(QStringLiteral("Logging"), this);
  auto* glayout = new QVBoxLayout(group);
  glayout->addWidget(new QLabel(QStringLiteral("Event Log Level"), group));
  for (int i = 0; i < 5; ++i) {
    radios_[i] = new QRadioButton(QString::fromLatin1(kRadios[i].text), group);
    radios_[i]->setObjectName(QStringLiteral("c%1").arg(kRadios[i].id));
    glayout->addWidget(radios_[i]);
  }
  layout->addWidget(group);
  notify_ = new QCheckBox(QStringLiteral("Display Critical Events on Desktop"), this);
  notify_->setObjectName(QStringLiteral("c%1").arg(IDC_GO_NOTIFY));
  layout->addWidget(notify_);
  auto* buttons = new QHBoxLayout;
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setObjectName(QStringLiteral("c%1").arg(IDC_GO_OK));
  ok_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("c%1").arg(IDC_GO_CANCEL));
  restarting_ = new QLabel(QStringLiteral("Restarting Services..."), this);
  restarting_->setObjectName(QStringLiteral("c%1").arg(IDC_GO_RESTARTING));
  buttons->addWidget(restarting_);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { OnGlobalOptionsOK(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  OnInitDialog();
}

CGlblOptsDlg::~CGlblOptsDlg() = default;

// Returns null for an id that is not one of the five radios.
QRadioButton* CGlblOptsDlg::radio(int id) const {
  for (int i = 0; i < 5; ++i)
    if (kRadios[i].id == id) return radios_[i];
  return nullptr;
}

// When OnInitDialog already ended the dialog (done(14) on allocation failure), this returns that
// result without showing the dialog.
int CGlblOptsDlg::exec() {
  if (ended_) return end_result_;
  return QDialog::exec();
}

// Records the result so a later exec can return it.
void CGlblOptsDlg::done(int result) {
  ended_ = true;
  end_result_ = result;
  QDialog::done(result);
}

void CGlblOptsDlg::OnInitDialog() {
  // Allocations that fail leave edited_ null, which OnGlobalOptionsOK checks; stored_ may still be
  // set.
  stored_.reset(new (std::nothrow) CGlobalOpts);
  if (stored_) stored_->ReadGlobalOpts();
  if (stored_) edited_.reset(new (std::nothrow) CGlobalOpts(*stored_));
  if (!edited_) {
    env_.prompter->show(this, QStringLiteral("Global Options Error"), QStringLiteral("Out of memory!"),
                        MB_OK | MB_ICONINFORMATION);
    done(14);
    return;
  }
  ok_->show();
  cancel_->show();
  restarting_->hide();
  ShowStored();
}

void CGlblOptsDlg::ShowStored() {
  // Needs a non-null stored_; OnInitDialog only gets here when both models exist.
  radio(glblopts_radio_of_level(stored_->SysLogLevel))->setChecked(true);
  notify_->setChecked(stored_->NotifyDeskTop != 0);
}

int CGlblOptsDlg::SaveGlobalOpts() {
  // Only what the user changed is written, and only over what the dialog
  // showed: a value another program set meanwhile is not written over
  // unasked.
  const unsigned changed = edited_->Differences(*stored_);
  // The first attempt tests against stored_, which holds what the dialog showed.
  int rc = edited_->WriteChangedGlobalOpts(changed, stored_.get());
  if (rc == GLBLOPTS_STATUS_CHANGED) {
    if (env_.prompter->show(this, QStringLiteral("Warning Global Options Changed"),
                            QString::fromLatin1(kChangedText),
                            MB_YESNO | MB_ICONWARNING) == IDYES) {
      // The edits go; the options are shown as they are now, and the
      // dialog stays.
      stored_->ReadGlobalOpts();
      *edited_ = *stored_;
      ShowStored();
      // Returns non-zero, so OnGlobalOptionsOK keeps the dialog open.
      return rc;
    }
    // The user answered No, so the edited values are written again with no test.
    rc = edited_->WriteChangedGlobalOpts(changed, nullptr);
  }
  // Re-reading makes stored_ match the registry after the write.
  stored_->ReadGlobalOpts();
  return rc;
}

void CGlblOptsDlg::OnGlobalOptionsOK() {
  if (!edited_) return;
  edited_->NotifyDeskTop = notify_->isChecked() ? 1 : 0;
  // A radio stands for several levels (Informational for 5 and 6, Critical
  // for 0 to 2, Error for 3 and those above 7). The one the stored level
  // selected, left checked, is no change: the stored level stays, rather
  // than the radio's own level being written and the services restarted
  // for a choice nobody made.
  int level = 4;
  // For example, a stored 6 shows Informational. Left as is, the level stays 6; choosing Debug
  // gives 7; choosing Informational from another radio gives 5. With no radio checked, the level
  // is 4.
  for (int i = 0; i < 5; ++i)
    if (radios_[i]->isChecked())
      level = kRadios[i].id == glblopts_radio_of_level(stored_->SysLogLevel) ? stored_->SysLogLevel
                                                                             : kRadios[i].level;
  edited_->SysLogLevel = level;

  // With nothing changed, the dialog closes without a prompt or a restart.
  if (*edited_ == *stored_) {
    restarting_->hide();
    accept();
    return;
  }
  if (env_.prompter->show(this, QStringLiteral("Global Options"),
                          QStringLiteral("Changes will require services to restart.\n\nFile "
                                         "systems will be automatically unmounted\nand "
                                         "remounted.\n\nPlease close all applications.\n\n"
                                         "Continue?"),
                          MB_YESNO | MB_ICONQUESTION) != IDYES) {
    // A declined restart leaves the dialog open with the edits still in place.
    env_.prompter->show(this, QStringLiteral("Global Options"),
                        QStringLiteral("No changes were made.\n"), MB_OK);
    return;
  }
  // A reported failure, or edits discarded and reshown, keeps the dialog open with its buttons.
  if (SaveGlobalOpts() != 0) return;

  restarting_->show();
  ok_->hide();
  cancel_->hide();
  // Repaints so the label shows before the service calls, which block the GUI thread.
  repaint();

  char text[256] = "";
  // When the stop fails, no start is tried.
  int rc = env_.system->services_stop(9, text, sizeof text);
  if (rc != 0) {
    ReportError(ERRBOX_NOTE, rc,
                "Error stopping services\n\n%s\n\nGlobal options have been saved, but will "
                "not\nbe activated until the next reboot.",
                text);
  } else {
    // Clears the text so the start's message cannot include text left over from the stop.
    text[0] = '\0';
    rc = env_.system->services_start(text, sizeof text);
    if (rc != 0)
      ReportError(ERRBOX_NOTE, rc, "Error starting services\n\n%s\n\nGlobal options have been saved.\n",
                  text);
  }
  // The options are already saved, so the dialog closes whether or not the restart worked.
  restarting_->hide();
  accept();
}
