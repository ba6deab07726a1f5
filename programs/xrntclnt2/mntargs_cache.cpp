// The Advanced Cache Options page; see mntargs_cache.h.
#include "mntargs_cache.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "mntargs_sheet.h"

namespace {

constexpr int kDialogId = 134;

// The ids of the two check boxes. They are not in kFields; their mntoptions bits are read and
// written here directly.
enum : int { IDC_CACHE_ON = 1313, IDC_ATIME = 1314 };

// Each row holds the control id, the mount argument's name and its conversion. The table ends with
// a row whose id is 0 and whose name is null.
const PageFieldTable kFields[] = {
    {1300, "bufferlowdirty", MNTCONV_VALUE},
    {1301, "bufferhighdirty", MNTCONV_VALUE},
    {1307, "xrnode_max", MNTCONV_VALUE},
    {1302, "cacheholdsecs", MNTCONV_VALUE},
    {1303, "cachebufsize", MNTCONV_VALUE},
    {1304, "buffercachecap", MNTCONV_MEGABYTES},
    {1310, "auto_dma_read_length", MNTCONV_THRESHOLD},
    {1312, "auto_dma_write_length", MNTCONV_THRESHOLD},
    {1311, "buffercache_readahead", MNTCONV_VALUE},
    {1309, "buffercache_iods", MNTCONV_VALUE},
    {1305, "attrflushsecs", MNTCONV_VALUE},
    {1306, "shattrflushsecs", MNTCONV_VALUE},
    {1308, "dircachesize", MNTCONV_VALUE},
    {0, nullptr, MNTCONV_VALUE},
};

// The form's rows, in this order. A control without a bound box is skipped.
const struct {
  int control;
  const char* label;
} kLabels[] = {
    {1300, "Low Water Mark"},
    {1301, "High Water Mark"},
    {1307, "Max. Entries"},
    {1302, "Purge Period (Seconds)"},
    {1303, "Individual Buffer Size"},
    {1304, "Minimum Total Cache Size"},
    {1310, "Auto-DMA Read Size"},
    {1312, "Auto-DMA Write Size"},
    {1311, "Number of Read-ahead Buffers"},
    {1309, "Number of Threads"},
    {1305, "Seconds for Non-Shared"},
    {1306, "Seconds for Shared"},
    {1308, "Minimum Directory Cache Size"},
};

// The data buffer cache's own boxes.
constexpr int kBufferCacheBoxes[] = {1303, 1304, 1310, 1312, 1311, 1309};

// kCacheOff is inverted against its box: the cache box is checked when the bit is clear.
// kDelayAtime is set when its box is checked.
constexpr uint64_t kCacheOff = 0x20;
constexpr uint64_t kDelayAtime = 0x40000;

}  // namespace

CMntArgsPropCache::CMntArgsPropCache(CMntArgsEditDlg* sheet, QWidget* parent)
    : CMntArgsPage(sheet, kDialogId, parent) {
  // Binding comes first, so box() finds the line edits the form rows and the textChanged
  // connections use.
  BindPageFields(kFields);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  for (const auto& l : kLabels)
    if (QLineEdit* b = box(l.control)) form->addRow(QString::fromLatin1(l.label), b);
  cache_on_ = new QCheckBox(QStringLiteral("  Enable Data Buffer Cache "), this);
  cache_on_->setObjectName(mntargs_control_name(IDC_CACHE_ON));
  atime_ = new QCheckBox(QStringLiteral("  Delay Atime Updates"), this);
  atime_->setObjectName(mntargs_control_name(IDC_ATIME));
  layout->addWidget(cache_on_);
  layout->addWidget(atime_);
  layout->addStretch(1);
  connect(cache_on_, &QCheckBox::clicked, this, &CMntArgsPropCache::on_changed);
  connect(atime_, &QCheckBox::clicked, this, &CMntArgsPropCache::on_changed);
  for (const BoundField& f : fields())
    connect(f.box, &QLineEdit::textChanged, this, &CMntArgsPropCache::on_changed);
}

void CMntArgsPropCache::init_page() { LoadControls(); }

void CMntArgsPropCache::LoadControls() {
  MntArgs* r = work();
  if (!r) return;
  Loading loading(this);
  LoadFields();
  // For example, mntoptions with 0x20 set leaves the box unchecked, and update_enabling then
  // disables the six buffer cache boxes.
  cache_on_->setChecked((r->mntoptions & kCacheOff) == 0);
  atime_->setChecked((r->mntoptions & kDelayAtime) != 0);
  update_enabling();
}

void CMntArgsPropCache::update_enabling() {
  for (int control : kBufferCacheBoxes)
    if (QLineEdit* b = box(control)) b->setEnabled(cache_on_->isChecked());
}

void CMntArgsPropCache::on_changed() {
  // While loading_ is set, the signals raised by LoadControls filling the controls are ignored.
  if (loading_) return;
  update_enabling();
  (void)ReadControls(false);
}

bool CMntArgsPropCache::ReadControls(bool report) {
  MntArgs* r = work();
  if (!r) return true;
  ReadResult read = ReadFields(report);
  // A stopped read leaves the bits untouched. Any other result that is not OK still writes the
  // bits and updates the modified state, but returns false.
  if (read == MNTREAD_STOPPED) return false;
  if (cache_on_->isChecked())
    r->mntoptions &= ~kCacheOff;
  else
    r->mntoptions |= kCacheOff;
  if (atime_->isChecked())
    r->mntoptions |= kDelayAtime;
  else
    r->mntoptions &= ~kDelayAtime;
  MntArgsDeriveOptions(r);
  UpdateModified();
  return read == MNTREAD_OK;
}

// The && means ValidateFields runs only after a read that returned true.
bool CMntArgsPropCache::apply_check() { return ReadControls(true) && ValidateFields(); }

// Only the two check box bits and the bound fields are compared; other mntoptions bits do not
// count. A missing model counts as modified.
void CMntArgsPropCache::UpdateModified() {
  const MntArgs* a = stored();
  const MntArgs* b = work();
  if (!a || !b) {
    SetModified(true);
    return;
  }
  bool differ = ((a->mntoptions ^ b->mntoptions) & (kCacheOff | kDelayAtime)) != 0;
  for (const BoundField& f : fields())
    differ = differ || MntDescGet(f.row, a) != MntDescGet(f.row, b);
  SetModified(differ);
}
