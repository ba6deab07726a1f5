// The shared mechanics of the mount properties pages; see mntargs_page.h.
#include "mntargs_page.h"

#include <QLineEdit>

#include <cctype>
#include <cstring>

#include "clntcfg_env.h"
#include "common/base/numtext.h"
#include "mntargs_sheet.h"
#include "mountcfg/errbox.h"
#include "mountcfg/mntcheck.h"
#include "winsim/msgbox.h"

namespace {

// Characters the pages read from a box.
constexpr int kBoxChars = 127;
// The validation text of one row.
constexpr int kValidateText = 256;

bool blank(const QByteArray& text) { return text.trimmed().isEmpty(); }

// The value a box shows for a field value.
uint64_t to_shown(MntFieldConv conv, uint64_t value) {
  switch (conv) {
    case MNTCONV_MEGABYTES:
      // Fields of 32 bits times 2^20 always fit in 64 bits.
      return value * SIZE_M;
    case MNTCONV_THRESHOLD:
      // A threshold of 0 is below every row's minimum; show it as 0 rather
      // than wrap around.
      return value == 0 ? 0 : value - 1;
    default:
      return value;
  }
}

// The field value of a value read from a box.
uint64_t from_shown(MntFieldConv conv, uint64_t value) {
  switch (conv) {
    case MNTCONV_MEGABYTES: return value / SIZE_M;
    case MNTCONV_THRESHOLD: return value + 1;  // all ones wraps to 0: out of range
    default: return value;
  }
}

}  // namespace

QString mntargs_control_name(int id) { return QStringLiteral("c%1").arg(id); }

QByteArray mntargs_box_text(const QLineEdit* box) {
  if (!box) return QByteArray();
  return box->text().left(kBoxChars).toLatin1();
}

bool mntargs_parse_number(const QByteArray& text, int64_t* value) {
  *value = 0;
  // parse_size ends a number at a character it does not know when only
  // blanks follow it ("12x" reads 12); a box must hold the number alone.
  const QByteArray t = text.trimmed();
  if (t.isEmpty()) return false;
  qsizetype i = t.startsWith('-') ? 1 : 0;
  if (t.mid(i, 2).compare("0x", Qt::CaseInsensitive) == 0) i += 2;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    // One suffix, ending the number: parse_size would go on after it ("1k2"
    // reads 10242, "1kk" 1048576), which is not the number a box shows.
    if (strchr("kKmMgGtTpP", c) && i + 1 == t.size()) continue;
    if (!isxdigit(static_cast<unsigned char>(c)) && c != ',') return false;
  }
  int64_t parsed = 0;
  if (!parse_size(t.constData(), &parsed)) return false;
  *value = parsed;
  return true;
}

QString mntargs_format_size(uint64_t value) {
  char text[32];
  if (!format_size(value, text, sizeof text)) return QString();
  return QString::fromLatin1(text);
}

CMntArgsPage::CMntArgsPage(CMntArgsEditDlg* sheet, int dialog_id, QWidget* parent)
    : xrqt::PropertyPage(parent), sheet_(sheet) {
  setObjectName(QStringLiteral("dlg%1").arg(dialog_id));
}

FsListEntry* CMntArgsPage::entry() const { return sheet_->entry(); }

MntArgs* CMntArgsPage::work() const { return entry() ? entry()->work : nullptr; }

const MntArgs* CMntArgsPage::stored() const { return sheet_->shown(); }

const ClntCfgEnv& CMntArgsPage::env() const { return sheet_->env(); }

void CMntArgsPage::SetModified(bool modified) {
  if (modified == modified_) return;
  modified_ = modified;
  sheet_->page_modified_changed();
}

int CMntArgsPage::message(const QString& text, unsigned type) {
  return env().prompter->show(this, QString::fromLatin1(kClntCaption), text, type);
}

int CMntArgsPage::message(const char* text, unsigned type) {
  // Library texts carry names (folders, file systems) in the local 8-bit
  // form, as the library's other boxes show them.
  return message(QString::fromLocal8Bit(text ? text : ""), type);
}

void CMntArgsPage::BindPageFields(const PageFieldTable* table) {
  for (const PageFieldTable* t = table; t->control != 0; ++t) {
    const MntDesc* row = MntDescLookup(t->keyword);
    // A keyword missing from the table is a broken page table, found by the
    // tests; such a box is left unbound rather than read through the end row.
    if (row == MNTDESC_END) continue;
    auto* box = new QLineEdit(this);
    box->setObjectName(mntargs_control_name(t->control));
    box->setMaxLength(kBoxChars);
    fields_.push_back({t->control, row, t->conv, box});
    field_mask_ |= mnt_bit(row->bit);
  }
}

const CMntArgsPage::BoundField* CMntArgsPage::field(int control) const {
  for (const BoundField& f : fields_)
    if (f.control == control) return &f;
  return nullptr;
}

QLineEdit* CMntArgsPage::box(int control) const {
  const BoundField* f = field(control);
  return f ? f->box : nullptr;
}

void CMntArgsPage::LoadFields() {
  MntArgs* r = work();
  if (!r) return;
  for (const BoundField& f : fields_) {
    if (MntDescWidth(f.row) == 0) continue;
    f.box->setText(mntargs_format_size(to_shown(f.conv, MntDescGet(f.row, r))));
  }
}

CMntArgsPage::ReadResult CMntArgsPage::ReadFields(bool report) {
  MntArgs* r = work();
  if (!r) return MNTREAD_OK;
  bool ok = true;
  for (const BoundField& f : fields_) {
    if (MntDescWidth(f.row) == 0 || skip_field(f.control)) continue;
    QByteArray text = mntargs_box_text(f.box);
    int64_t parsed = 0;
    if (!mntargs_parse_number(text, &parsed)) {
      if (report) {
        ShowFieldHelp(f.row,
                      blank(text) ? "ERROR: No number was specified." : "ERROR: Invalid number.");
        f.box->setFocus();
        return MNTREAD_STOPPED;
      }
      ok = false;
      parsed = 0;
    }
    uint64_t value = from_shown(f.conv, static_cast<uint64_t>(parsed));
    if (value < f.row->min || value > f.row->max) {
      ok = false;
      if (report) {
        ShowFieldHelp(f.row, "ERROR: Value out of range");
        f.box->setFocus();
      }
      continue;
    }
    // A field kept in megabytes takes whole megabytes only: the rest of a
    // byte count would be dropped, and the record would hold less than the
    // box shows. Such a text is refused like one out of range.
    if (f.conv == MNTCONV_MEGABYTES && static_cast<uint64_t>(parsed) % SIZE_M != 0) {
      ok = false;
      if (report) {
        ShowFieldHelp(f.row, "ERROR: Value must be a multiple of 1048576 (1M)");
        f.box->setFocus();
      }
      continue;
    }
    MntDescSet(f.row, r, value);
  }
  return ok ? MNTREAD_OK : MNTREAD_FAILED;
}

bool CMntArgsPage::ValidateFields() {
  MntArgs* r = work();
  if (!r) return true;
  for (const BoundField& f : fields_) {
    uint64_t mask = mnt_bit(f.row->bit);
    char text[kValidateText];
    if (MntArgsValidate(r, &mask, text, sizeof text) == 0) continue;
    message(text, MB_OK | MB_ICONSTOP);
    f.box->setFocus();
    return false;
  }
  return true;
}

void CMntArgsPage::ShowFieldHelp(const MntDesc* row, const char* error) {
  char mn[32], mx[32], def[32];
  if (!format_size(row->min, mn, sizeof mn)) mn[0] = '\0';
  if (!format_size(row->max, mx, sizeof mx)) mx[0] = '\0';
  if (!format_size(row->def, def, sizeof def)) def[0] = '\0';
  ReportError(ERRBOX_STOP, 0, "%s\n\n%s\n\n%s\n\nVALID RANGE: %s to %s\n\nDEFAULT VALUE: %s",
              row->display_name, row->help, error, mn, mx, def);
}
