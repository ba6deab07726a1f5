// The Advanced Mount Options page; see mntargs_opts.h.
#include "mntargs_opts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "mntargs_sheet.h"

namespace {

// The base constructor turns this into the page's object name, "dlg132".
constexpr int kDialogId = 132;

enum : int {
  IDC_AIO_THREADS = 1202,
  IDC_THREADS = 1204,
  IDC_RETRANS = 1206,
  IDC_TIMEOUT = 1208,
  IDC_MNT_RETRANS = 1210,
  IDC_IO_RETRY = 1214,
  IDC_IO_PENALTY = 1216,
  IDC_TOKEN_HOLD = 1238,
  IDC_TIMEOUTS = 1240,
  IDC_FOREVER = 1241,
};

// BindPageFields walks this table up to the control-0 row. A keyword missing from the description
// table leaves its box unbound, so box() returns null for it and the form row at construction is
// skipped.
const PageFieldTable kFields[] = {
    {IDC_AIO_THREADS, "AioThreads", MNTCONV_VALUE},
    {IDC_THREADS, "Threads", MNTCONV_VALUE},
    {IDC_RETRANS, "retrans", MNTCONV_VALUE},
    {IDC_TIMEOUT, "timeout", MNTCONV_VALUE},
    {IDC_MNT_RETRANS, "mnt_retrans", MNTCONV_VALUE},
    {IDC_TOKEN_HOLD, "nrtiotokenhold", MNTCONV_VALUE},
    {IDC_IO_RETRY, "IORetryTime", MNTCONV_VALUE},
    {IDC_IO_PENALTY, "IOPenaltyTime", MNTCONV_VALUE},
    {0, nullptr, MNTCONV_VALUE},
};

// The form rows follow this order, not kFields' order. A control with no bound box gets no row.
const struct {
  int control;
  const char* label;
} kLabels[] = {
    {IDC_AIO_THREADS, "Number of Async I/O Threads"},
    {IDC_THREADS, "Number of System Threads"},
    {IDC_RETRANS, "Message Retry Count"},
    {IDC_TIMEOUT, "Message Timeout x 1/10th Sec."},
    {IDC_MNT_RETRANS, "Mount Retransmit Limit"},
    {IDC_TOKEN_HOLD, "Token Hold Seconds"},
    {IDC_IO_RETRY, "I/O Retry Time Seconds"},
    {IDC_IO_PENALTY, "I/O Penalty Time Seconds"},
};

// Each check box sets or clears its bit in mntoptions. kOptionBits must stay the OR of these six
// bits (0x1|0x2|0x4|0x2000|0x4000|0x4000000 = 0x4006007), or UpdateModified compares the wrong
// bits.
const struct {
  int control;
  const char* text;
  uint64_t bit;
} kOptions[] = {
    {1234, "  Read Only", 0x1},
    {1232, "  Hard Reconnect", 0x2},
    {1233, "  Hard Mount", 0x4},
    {1236, "  Allow Diskless Mount", 0x2000},
    {1237, "  Fast Failover Detection", 0x4000},
    {1239, "  Restrict Pre-allocation API", 0x4000000},
};

// The option bits of the six check boxes.
constexpr uint64_t kOptionBits = 0x4006007;

}  // namespace

CMntArgsPropOpts::CMntArgsPropOpts(CMntArgsEditDlg* sheet, QWidget* parent)
    : CMntArgsPage(sheet, kDialogId, parent) {
  // Must come before the form rows and the textChanged connections, since box() and fields() only
  // see what this binding made.
  BindPageFields(kFields);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  for (const auto& l : kLabels)
    if (QLineEdit* b = box(l.control)) form->addRow(QString::fromLatin1(l.label), b);
  for (const auto& o : kOptions) {
    auto* check = new QCheckBox(QString::fromLatin1(o.text), this);
    check->setObjectName(mntargs_control_name(o.control));
    layout->addWidget(check);
    options_.push_back({o.control, o.bit, check});
    connect(check, &QCheckBox::clicked, this, &CMntArgsPropOpts::on_changed);
  }
  timeouts_ = new QRadioButton(QStringLiteral(" Allow I/O Timeouts"), this);
  timeouts_->setObjectName(mntargs_control_name(IDC_TIMEOUTS));
  forever_ = new QRadioButton(QStringLiteral(" Retry I/O's Forever"), this);
  forever_->setObjectName(mntargs_control_name(IDC_FOREVER));
  auto* group = new QButtonGroup(this);
  group->addButton(timeouts_);
  group->addButton(forever_);
  layout->addWidget(timeouts_);
  layout->addWidget(forever_);
  layout->addStretch(1);
  connect(timeouts_, &QRadioButton::clicked, this, &CMntArgsPropOpts::on_changed);
  connect(forever_, &QRadioButton::clicked, this, &CMntArgsPropOpts::on_changed);
  // The setText calls in LoadFields fire these too; the Loading guard in LoadControls makes
  // on_changed ignore them.
  for (const BoundField& f : fields())
    connect(f.box, &QLineEdit::textChanged, this, &CMntArgsPropOpts::on_changed);
}

void CMntArgsPropOpts::init_page() { LoadControls(); }

void CMntArgsPropOpts::LoadControls() {
  MntArgs* r = work();
  if (!r) return;
  {
    Loading loading(this);
    // With retrying for ever, the working IORetryTime is zeroed before LoadFields, so the retry
    // box shows 0.
    if (r->mntoptions & MNTOPT_IORETRY) {
      timeouts_->setChecked(true);
    } else {
      forever_->setChecked(true);
      r->IORetryTime = 0;
    }
    update_enabling();
    LoadFields();
    for (const OptionBox& o : options_) o.box->setChecked((r->mntoptions & o.bit) != 0);
  }
  // Runs after the Loading scope ends, once every control and the record agree.
  UpdateModified();
}

void CMntArgsPropOpts::update_enabling() {
  if (QLineEdit* retry = box(IDC_IO_RETRY)) retry->setEnabled(timeouts_->isChecked());
}

// Reads without report, so typing shows no message boxes. A failed read still updates the modified
// state through ReadControls.
void CMntArgsPropOpts::on_changed() {
  if (loading_) return;
  update_enabling();
  (void)ReadControls(false);
}

bool CMntArgsPropOpts::skip_field(int control) const {
  // Retrying for ever means no retry time, whatever the box holds.
  return control == IDC_IO_RETRY && forever_->isChecked();
}

// MNTREAD_STOPPED returns before any option bit is touched. MNTREAD_FAILED still takes the check
// boxes and the values that read well, then returns false.
bool CMntArgsPropOpts::ReadControls(bool report) {
  MntArgs* r = work();
  if (!r) return true;
  ReadResult read = ReadFields(report);
  if (read == MNTREAD_STOPPED) return false;
  // The retry box is skipped by skip_field, so the zero is written here instead.
  if (forever_->isChecked()) r->IORetryTime = 0;
  for (const OptionBox& o : options_) {
    if (o.box->isChecked())
      r->mntoptions |= o.bit;
    else
      r->mntoptions &= ~o.bit;
  }
  // Called after the option bits change, so it sees the page's current choices.
  MntArgsDeriveOptions(r);
  UpdateModified();
  return read == MNTREAD_OK;
}

// Validation runs only once every box read cleanly.
bool CMntArgsPropOpts::apply_check() { return ReadControls(true) && ValidateFields(); }

void CMntArgsPropOpts::UpdateModified() {
  const MntArgs* a = stored();
  const MntArgs* b = work();
  // A null stored record (not configured) never counts as the same, so the page shows as modified.
  // Only this page's fields and option bits are compared.
  bool same = a && b && a->AioThreads == b->AioThreads && a->Threads == b->Threads &&
              a->retrans == b->retrans && a->timeout == b->timeout &&
              a->mnt_retrans == b->mnt_retrans && a->nrtiotokenhold == b->nrtiotokenhold &&
              a->IORetryTime == b->IORetryTime && a->IOPenaltyTime == b->IOPenaltyTime &&
              (a->mntoptions & kOptionBits) == (b->mntoptions & kOptionBits);
  SetModified(!same);
}
