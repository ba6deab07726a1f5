// The Make a Label dialog.
#include "make_label_dlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/name_table.h"
#include "common/startup/root.h"
#include "labeler/cfgrecord.h"
#include "labeler_shell.h"
#include "winsim/msgbox.h"

namespace {

// Each value field gets the object name "c" plus its control number (1016 gives "c1016"), and a
// sunken panel frame so it reads as output, not input.
QLabel* value_label(QWidget* parent, int id) {
  auto* l = new QLabel(parent);
  l->setObjectName(QStringLiteral("c%1").arg(id));
  l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return l;
}

// The cast shows a negative value as its unsigned 64-bit form, so -1 shows as
// 18446744073709551615.
QString u64_text(int64_t v) { return QString::number(static_cast<qulonglong>(v)); }

// The leading signed decimal number of a text (0 without digits), held in
// 64 bits: digits past the range keep the bound.
int64_t read_sectors(const QString& text) {
  // Latin-1 conversion gives one byte per character, so the scan below sees only plain ASCII
  // digits and signs.
  const QByteArray bytes = text.toLatin1();
  const char* p = bytes.constData();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  // Only one sign is taken: "-12" gives -12, "--12" gives 0 because the second '-' is no digit.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    // This tests whether v*10+digit would pass INT64_MAX before computing it, so the sum never
    // overflows. For "9223372036854775808", v is 922337203685477580 at the last digit, which
    // exceeds (INT64_MAX-8)/10, so the result is INT64_MAX.
    if (v > (INT64_MAX - digit) / 10) {
      v = INT64_MAX;
      break;
    }
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

}  // namespace

MakeLabelDlg::MakeLabelDlg(LabelerShell& shell, int device, QWidget* owner, QWidget* anchor)
    : QDialog(owner), shell_(shell), device_(device), anchor_(anchor) {
  setObjectName(QStringLiteral("d106"));
  setWindowTitle(QStringLiteral("Halcyra File System - Make a Label"));
  name_ = value_label(this, 1016);
  label_ = value_label(this, 1017);
  max_ = value_label(this, 1018);
  configured_ = value_label(this, 1019);
  new_label_ = new QLineEdit(this);
  new_label_->setObjectName(QStringLiteral("c1024"));
  // The limit counts characters, not bytes; name_usable enforces the byte limit of the request.
  new_label_->setMaxLength(255);
  new_sectors_ = new QLineEdit(this);
  new_sectors_->setObjectName(QStringLiteral("c1026"));
  new_sectors_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));

  auto* create = new QPushButton(QStringLiteral("Create &Label"), this);
  create->setObjectName(QStringLiteral("c1028"));
  // As the default button, Create runs on Enter; Skip and Cancel only on a click.
  create->setDefault(true);
  auto* skip = new QPushButton(QStringLiteral("&Skip Disk"), this);
  skip->setObjectName(QStringLiteral("c1030"));
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
  cancel->setObjectName(QStringLiteral("c1029"));
  connect(create, &QPushButton::clicked, this, &MakeLabelDlg::create_label);
  // Skip ends only this device's dialog; Cancel (and reject) gives the result that stops the whole
  // run.
  connect(skip, &QPushButton::clicked, this, [this] { done(MAKE_LABEL_SKIP); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(MAKE_LABEL_CANCEL); });

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Device Name"), name_);
  form->addRow(QStringLiteral("Disk Label"), label_);
  form->addRow(QStringLiteral("Maximum in Sectors"), max_);
  form->addRow(QStringLiteral("Configured Sectors"), configured_);
  form->addRow(QStringLiteral("New Disk Label"), new_label_);
  form->addRow(QStringLiteral("New Sectors"), new_sectors_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(create);
  buttons->addWidget(skip);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
}

int MakeLabelDlg::begin() {
  setWindowTitle(shell_.caption());
  const dvhinfo& d = shell_.devices()[device_];
  const QString name = display_text(d.devname, sizeof d.devname);
  // The system disk is refused before anything is shown, and no field is filled.
  if (shell_.system_disk(device_)) {
    shell_.box(this,
               QStringLiteral("The device \"%1\" contains the operating system.\n\nLabeling this "
                              "device is not allowed since it will\naffect the operation of the "
                              "operating system.")
                   .arg(name),
               MB_OK | MB_ICONERROR | MB_TOPMOST);
    return MAKE_LABEL_CANCEL;
  }
  // A first byte other than NUL means the device lists at least one drive letter; only OK lets the
  // dialog go on.
  if (d.drives[0]) {
    int answer = shell_.box(
        this,
        QStringLiteral("The device \"%1\" is linked to drive letter(s) \"%2\".\n\nImproper "
                       "modification of the device label can adversely\naffect the operation of "
                       "the operating system.\n\nThis procedure cannot be UNDONE!")
            .arg(name, display_text(d.drives, sizeof d.drives)),
        MB_OKCANCEL | MB_ICONWARNING | MB_TOPMOST);
    if (answer == IDCANCEL) return MAKE_LABEL_CANCEL;
  }
  // All three conditions must hold. Whatever button the box returns, the dialog ends with Cancel
  // here.
  if ((d.flags & DVH_UNUSABLE) && !(d.flags & DVH_ACTIVE) && d.unusable == UNUSABLE_LABEL_MISSING) {
    shell_.box(this,
               QStringLiteral("The device \"%1\" failed Explicit label verification.\n\nVerify the "
                              "config/xrpaths.txt configuration file.\n")
                   .arg(name),
               MB_OKCANCEL | MB_ICONWARNING | MB_TOPMOST);
    return MAKE_LABEL_CANCEL;
  }

  if (anchor_) move(anchor_->pos() + QPoint(80, 100));
  // For xrfs the current label and configured size are offered; any other volume type gets a fresh
  // name and its maximum size.
  const bool xrfs = d.voltype == 7 || d.voltype == 8;
  name_->setText(name);
  label_->setText(display_text(d.label, sizeof d.label));
  max_->setText(u64_text(d.max_size));
  // The configured size is left blank for a disk that is not xrfs.
  configured_->setText(xrfs ? u64_text(d.size) : QString());
  if (xrfs) {
    // strnlen stops at the first NUL or at the field's end, so a label filling the whole field
    // keeps all its bytes.
    proposed_bytes_ = QByteArray(d.label, static_cast<qsizetype>(strnlen(d.label, sizeof d.label)));
  } else {
    // The configuration finds a disk by its label: a proposal never repeats
    // the name another listed disk carries.
    std::string proposal;
    // Numbers are drawn from the shell until one gives a name no other device holds.
    do {
      proposal = "XrfsDisk" + std::to_string(shell_.next_label_number());
    } while (shell_.label_name_taken(proposal, device_));
    proposed_bytes_ = QByteArray::fromStdString(proposal);
  }
  new_label_->setText(display_text(proposed_bytes_.toStdString()));
  // The text is read back from the field, not taken from the string set, so the comparison in
  // create_label matches an untouched field even when the field cut the text at its 255-character
  // limit.
  proposed_text_ = new_label_->text();
  // The proposed size is normally the maximum. For xrfs it is the configured size, capped at a
  // known maximum: size 2000 with maximum 1500 gives 1500, and maximum 0 (unknown) leaves 2000.
  int64_t sectors = d.max_size;
  if (xrfs) {
    sectors = d.size;
    if (d.max_size != 0 && static_cast<uint64_t>(d.max_size) < static_cast<uint64_t>(d.size))
      sectors = d.max_size;
  }
  new_sectors_->setText(u64_text(sectors));
  return 0;
}

void MakeLabelDlg::create_label() {
  // The choice goes into this device's slot in the shell's request table, which the shell reads
  // after the dialog ends.
  NewLabelRequest& r = shell_.requests()[device_];
  // The name as the label will hold it: whole, or not at all. Past ASCII a
  // character takes more than one byte, so 255 characters may not fit the
  // label's 255 bytes, and a NUL byte would end it early; a cut name would be
  // another name (or no text at all).
  const QByteArray name = new_label_->text() == proposed_text_ ? proposed_bytes_
                                                              : new_label_->text().toLocal8Bit();
  // A refused name leaves the dialog open and the request untouched.
  if (!name_usable(name)) return;
  // Zeroing first gives a NUL-terminated name, since name_bytes_fit allowed at most one byte less
  // than the field.
  std::memset(r.name, 0, sizeof r.name);
  std::memcpy(r.name, name.constData(), static_cast<size_t>(name.size()));
  // The sector count is not checked here; an empty field gives 0.
  r.sectors = read_sectors(new_sectors_->text());
  done(MAKE_LABEL_CREATE);
}

bool MakeLabelDlg::name_usable(const QByteArray& name) {
  const std::string bytes = name.toStdString();
  const QString shown = display_text(bytes);
  // The shared refusal: the box shows the name as display text plus the reason, and the name is
  // refused.
  const auto refuse = [&](const QString& why) {
    shell_.box(this, QStringLiteral("Invalid disk name '%1'\n%2").arg(shown, why),
               MB_OK | MB_ICONERROR);
    return false;
  };
  std::string why;
  // The limit is the request field's size less one, which keeps room for the terminating NUL.
  if (!name_bytes_fit(bytes, sizeof NewLabelRequest::name - 1, "Disk name", &why)) {
    // Shown as typed: its bytes may end at a NUL.
    shell_.box(this,
               QStringLiteral("Invalid disk name '%1'\n%2")
                   .arg(new_label_->text(), QString::fromStdString(why)),
               MB_OK | MB_ICONERROR);
    return false;
  }
  // A configuration finds its disks by these names: one it cannot write,
  // or one another disk carries, would name no disk or two.
  if (bytes.empty()) {
    // cfgrec_check_name writes its own message for an empty name into this buffer, so the box
    // shows the configuration's own wording.
    char text[80];
    cfgrec_check_name("", sizeof text, text);
    return refuse(QString::fromLatin1(text));
  }
  if (bytes.find_first_not_of(' ') == std::string::npos)
    return refuse(QStringLiteral("A disk name must hold more than blanks"));
  // Only bytes below 0x20 are refused. The unsigned cast keeps bytes of 0x80 and above, such as
  // UTF-8 sequences, out of this test.
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) < 0x20)
      return refuse(QStringLiteral("A disk name cannot hold a tab, a line end or another control "
                                   "character (shown as %1)")
                        .arg(display_text(&c, 1)));
  // The text the list shows for the system disk is no label a disk may take.
  if (bytes == LABELER_SYSTEM_DISK) {
    shell_.box(this,
               QStringLiteral("Disk name '%1' is reserved: the list shows it for the disk holding "
                              "the operating system.\nGive the disk another name.")
                   .arg(shown),
               MB_OK | MB_ICONERROR);
    return false;
  }
  bool unsure = false;
  // holder is the index of another device with this label, or negative when none has it. unsure is
  // set when the devices lack the identity that would tell one disk from two.
  const int holder = shell_.label_name_holder(bytes, device_, &unsure);
  if (holder < 0) return true;
  const QString device = display_text(shell_.devices()[device_].devname,
                                      sizeof shell_.devices()[device_].devname);
  const QString other = display_text(shell_.devices()[holder].devname,
                                     sizeof shell_.devices()[holder].devname);
  // When both devices have an identity, the name is plainly taken and is refused without a
  // question.
  if (!unsure) {
    shell_.box(this,
               QStringLiteral("The disk name '%1' is already the label of the device \"%2\", "
                              "another disk.\nA configuration finds a disk by its name: two "
                              "disks cannot share one.\nGive the disk another name.")
                   .arg(shown, other),
               MB_OK | MB_ICONERROR);
    return false;
  }
  // Without an identity the two may be paths of one disk, or two disks.
  return shell_.box(this,
                    QStringLiteral("The disk name '%1' is already the label of the device "
                                   "\"%2\".\n\nThe devices \"%2\" and \"%3\" do not say "
                                   "which disks they are: they may be two paths to one disk, or "
                                   "two disks. Two disks cannot share one name, since a "
                                   "configuration finds a disk by its name.\n\nAre they paths to "
                                   "the same disk?")
                        .arg(shown, other, device),
                    MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}
