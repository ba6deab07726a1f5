// The Mount Point page; see mntargs_mntpnt.h.
#include "mntargs_mntpnt.h"

#include <strings.h>

#include <QApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "clntcfg_env.h"
#include "mntargs_sheet.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "programs/qtcommon/grid_lines.h"
#include "winsim/msgbox.h"
#include "winsim/volumes.h"

namespace {

constexpr int kDialogId = 133;
enum : int {
  IDC_DRIVES = 1110,
  IDC_TO_DRIVE = 1111,
  IDC_TO_FOLDER = 1112,
  IDC_FOLDER = 1113,
  IDC_BROWSE = 1114,
};

// Characters of a row's text that are read.
constexpr int kRowChars = 127;
constexpr int kValidateText = 1024;

const char* const kHalcyra = "Halcyra";

// The folder proposed for a file system: "C:\Mount\<fsname>".
void propose_folder(const char* fsname, char (&folder)[MNT_TEXT_SIZE]) {
  snprintf(folder, sizeof folder, "C:\\Mount\\%.*s", static_cast<int>(sizeof folder - 10),
           fsname);
}

// Where a volume-list node is mounted: its configured mount point, else its
// first drive, else its first mount point. A drive is cut to "X:".
std::string node_mount_point(const FsStatus* s) {
  std::string mp;
  if (s->mntargs && s->mntargs->mntpoint[0]) {
    mp.assign(s->mntargs->mntpoint, strnlen(s->mntargs->mntpoint, MNT_TEXT_SIZE - 1));
  } else {
    std::string first;
    size_t off = 0;
    while (off < sizeof s->mount_points && s->mount_points[off] != '\0') {
      size_t len = strnlen(s->mount_points + off, sizeof s->mount_points - off);
      std::string one(s->mount_points + off, len);
      if (first.empty()) first = one;
      if (MntPointIsDriveLetter(one.c_str())) {
        mp = one;
        break;
      }
      off += len + 1;
    }
    if (mp.empty()) mp = first;
  }
  if (MntPointIsDriveLetter(mp.c_str())) mp.resize(2);
  return mp;
}

// Names of folders and volumes are shown in the local 8-bit form, as the
// host's file names spell them. That is a display conversion only: bytes
// that are not text in it show as U+FFFD, and are never read back from the
// display. A record's text is read up to its field's end.
QString shown(const char* text, size_t size = MNT_TEXT_SIZE) {
  return text ? QString::fromLocal8Bit(text, static_cast<qsizetype>(strnlen(text, size))) : QString();
}
// A record's text field as its bytes.
QByteArray record_text(const char* text, size_t size = MNT_TEXT_SIZE) {
  return QByteArray(text, static_cast<qsizetype>(strnlen(text, size)));
}
// What the user typed, in the host's form.
QByteArray typed(const QString& text) { return text.toLocal8Bit(); }

}  // namespace

CMntArgsPropMntPnt::CMntArgsPropMntPnt(CMntArgsEditDlg* sheet, QWidget* parent)
    : CMntArgsPage(sheet, kDialogId, parent) {
  auto* layout = new QGridLayout(this);
  to_drive_ = new QRadioButton(QStringLiteral("Map to Drive Letter"), this);
  to_drive_->setObjectName(mntargs_control_name(IDC_TO_DRIVE));
  drives_ = new QTreeWidget(this);
  drives_->setObjectName(mntargs_control_name(IDC_DRIVES));
  drives_->setRootIsDecorated(false);
  drives_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  drives_->setSelectionBehavior(QAbstractItemView::SelectRows);
  drives_->setAllColumnsShowFocus(true);
  xrqt::show_grid_lines(drives_);
  to_folder_ = new QRadioButton(QStringLiteral("Map to Directory"), this);
  to_folder_->setObjectName(mntargs_control_name(IDC_TO_FOLDER));
  folder_ = new QLineEdit(this);
  folder_->setObjectName(mntargs_control_name(IDC_FOLDER));
  browse_ = new QPushButton(QStringLiteral("Browse"), this);
  browse_->setObjectName(mntargs_control_name(IDC_BROWSE));
  layout->addWidget(to_drive_, 0, 0, 1, 2);
  layout->addWidget(drives_, 1, 0, 1, 2);
  layout->addWidget(to_folder_, 2, 0, 1, 2);
  layout->addWidget(folder_, 3, 0);
  layout->addWidget(browse_, 3, 1);

  connect(drives_, &QTreeWidget::itemSelectionChanged, this,
          &CMntArgsPropMntPnt::on_selection_changed);
  connect(to_drive_, &QRadioButton::clicked, this, &CMntArgsPropMntPnt::on_radio);
  connect(to_folder_, &QRadioButton::clicked, this, &CMntArgsPropMntPnt::on_radio);
  connect(folder_, &QLineEdit::textChanged, this, &CMntArgsPropMntPnt::on_folder_changed);
  connect(browse_, &QPushButton::clicked, this, &CMntArgsPropMntPnt::on_browse);
}

CMntArgsPropMntPnt::~CMntArgsPropMntPnt() { VolListFree(&vols_); }

void CMntArgsPropMntPnt::init_page() {
  drives_->setHeaderLabels(
      {QStringLiteral("Drive"), QStringLiteral("Type"), QStringLiteral("Description")});
  drives_->setColumnWidth(0, 64);
  drives_->setColumnWidth(1, 128);
  drives_->setColumnWidth(2, 256);
  // The list is filled once the page is on screen (the system posts itself
  // command 1115 for it).
  QMetaObject::invokeMethod(this, [this] { FillDriveList(); }, Qt::QueuedConnection);
}

int CMntArgsPropMntPnt::row_image(const QTreeWidgetItem* row) {
  return row ? row->data(0, Qt::UserRole).toInt() : 0;
}

void CMntArgsPropMntPnt::set_image(QTreeWidgetItem* row, RowImage image) {
  if (row_image(row) == image) return;
  row->setData(0, Qt::UserRole, static_cast<int>(image));
  QStyle::StandardPixmap pixmap = QStyle::SP_DriveHDIcon;
  switch (image) {
    case IMG_A: pixmap = QStyle::SP_DriveNetIcon; break;
    case IMG_CHECK: pixmap = QStyle::SP_DialogApplyButton; break;
    case IMG_FREE: pixmap = QStyle::SP_DriveHDIcon; break;
    case IMG_OTHER: pixmap = QStyle::SP_DriveFDIcon; break;
  }
  row->setIcon(0, style()->standardIcon(pixmap));
}

QTreeWidgetItem* CMntArgsPropMntPnt::find_row(const QString& drive) const {
  for (int i = 0; i < drives_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = drives_->topLevelItem(i);
    if (row->text(0).compare(drive, Qt::CaseInsensitive) == 0) return row;
  }
  return nullptr;
}

QTreeWidgetItem* CMntArgsPropMntPnt::FindCheckedDriveRow() const {
  for (int i = 0; i < drives_->topLevelItemCount(); ++i)
    if (row_image(drives_->topLevelItem(i)) == IMG_CHECK) return drives_->topLevelItem(i);
  return nullptr;
}

void CMntArgsPropMntPnt::AddDriveRow(const QString& drive, const QString& type,
                                     const QString& description, RowImage image) {
  QTreeWidgetItem* row = find_row(drive);
  if (!row) {
    row = new QTreeWidgetItem(drives_);
    row->setText(0, drive);
  }
  row->setText(1, type);
  row->setText(2, description);
  set_image(row, image);
  drives_->scrollToItem(row);
}

void CMntArgsPropMntPnt::set_folder(const QByteArray& bytes) {
  ++filling_;
  folder_->setText(QString::fromLocal8Bit(bytes));
  --filling_;
  folder_bytes_ = bytes;
  folder_shown_ = folder_->text();
}

bool CMntArgsPropMntPnt::folder_text(QByteArray* bytes) const {
  // The box still shows what was put there: its bytes, whatever their
  // display. Otherwise the user typed it: the text's own bytes, unless it
  // holds a character that stands for bytes that cannot be shown (which
  // would name another folder).
  if (folder_->text() == folder_shown_) {
    *bytes = folder_bytes_;
    return true;
  }
  *bytes = typed(folder_->text());
  return !folder_->text().contains(QChar::ReplacementCharacter);
}

void CMntArgsPropMntPnt::set_mntpoint(const QByteArray& text) {
  MntArgs* r = work();
  if (!r) return;
  // A name the field cannot hold with its end is never cut to another
  // folder: the field is filled without an end, which the validation
  // refuses as too long.
  memset(r->mntpoint, 0, sizeof r->mntpoint);
  memcpy(r->mntpoint, text.constData(),
         std::min(static_cast<size_t>(text.size()), sizeof r->mntpoint));
}

void CMntArgsPropMntPnt::ChooseDefaultDrive() {
  MntArgs* r = work();
  if (!r) return;
  const MntArgs* s = stored();
  if (s && MntPointIsDriveLetter(s->mntpoint)) {
    char drive[3] = {static_cast<char>(toupper(static_cast<unsigned char>(s->mntpoint[0]))), ':',
                     '\0'};
    set_mntpoint(drive);
    return;
  }
  for (char letter = 'Z'; letter >= 'A'; --letter) {
    char drive[3] = {letter, ':', '\0'};
    VolNode* used = nullptr;
    if (VolListFindByMountPoint(vols_, drive, &used) != 0) {
      set_mntpoint(drive);
      return;
    }
  }
}

bool CMntArgsPropMntPnt::DefaultMountFolder() {
  MntArgs* r = work();
  if (!r || folder_proposed_) return false;
  folder_proposed_ = true;
  char folder[MNT_TEXT_SIZE];
  propose_folder(r->fsname, folder);
  set_mntpoint(folder);
  return true;
}

void CMntArgsPropMntPnt::FillDriveList() {
  MntArgs* r = work();
  if (!r) return;
  ++filling_;
  VolList* list = nullptr;
  if (env().system->load_configured(&list) != 0 || !list || VolListBuildAll(list) != 0) {
    VolListFree(&list);
    --filling_;
    return;
  }
  VolListFree(&vols_);
  vols_ = list;
  filled_ = true;

  if (!r->mntpoint[0]) ChooseDefaultDrive();
  const std::string working(r->mntpoint, strnlen(r->mntpoint, sizeof r->mntpoint));

  for (VolNode* n = vols_->first; n; n = n->next) {
    const FsStatus* s = n->status;
    if (!s) continue;
    std::string mp = node_mount_point(s);
    QString type, description;
    RowImage image;
    if (strncasecmp(s->name, r->fsname, sizeof s->name) != 0) {
      if (strcmp(s->name, "HYFS") == 0 || s->mntargs) {
        image = IMG_A;
        type = shown(kHalcyra);
        description = shown(s->name);
      } else {
        image = IMG_OTHER;
        type = shown(s->fs_type);
        if (type.isEmpty()) {
          switch (s->drive_type) {
            case DRIVE_REMOVABLE: type = QStringLiteral("Removable Drive"); break;
            case DRIVE_FIXED: type = QStringLiteral("Hard Drive"); break;
            case DRIVE_REMOTE: type = QStringLiteral("Network Drive"); break;
            case DRIVE_CDROM: type = QStringLiteral("CD/DVD"); break;
            case DRIVE_RAMDISK: type = QStringLiteral("Memory Disk"); break;
            default: break;
          }
        }
        if (s->drive_type == DRIVE_FIXED)
          description = QStringLiteral("Local Disk");
        else if (s->drive_type == DRIVE_REMOTE)
          description = QStringLiteral("Network File System");
        else
          description = shown(s->name);
      }
    } else if (MntPointSame(mp.c_str(), working.c_str())) {
      image = IMG_CHECK;
      type = shown(kHalcyra);
      description = shown(s->name);
    } else {
      image = IMG_FREE;
      description = QStringLiteral("(Original Mount Point)");
    }
    if (MntPointIsDriveLetter(mp.c_str()))
      AddDriveRow(shown(mp.c_str()), type, description, image);
    else if (!mp.empty())
      set_folder(QByteArray(mp.data(), static_cast<qsizetype>(mp.size())));
  }

  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    char drive[3] = {letter, ':', '\0'};
    VolNode* used = nullptr;
    if (MntPointSame(drive, working.c_str()))
      AddDriveRow(shown(drive), shown(kHalcyra), shown(r->fsname), IMG_CHECK);
    else if (VolListFindByMountPoint(vols_, drive, &used) != 0)
      AddDriveRow(shown(drive), QString(), QString(), IMG_FREE);
  }

  bool drive_mode = MntPointIsDriveLetter(r->mntpoint);
  if (!drive_mode) {
    folder_proposed_ = true;
    set_folder(record_text(r->mntpoint));
  }
  to_drive_->setChecked(drive_mode);
  to_folder_->setChecked(!drive_mode);
  drives_->setEnabled(drive_mode);
  folder_->setEnabled(!drive_mode);
  browse_->setEnabled(!drive_mode);

  if (QTreeWidgetItem* checked = FindCheckedDriveRow()) drives_->scrollToItem(checked);
  const auto now = drives_->selectedItems();
  selected_ = QSet<QTreeWidgetItem*>(now.begin(), now.end());
  --filling_;
  UpdateModified();
}

void CMntArgsPropMntPnt::on_selection_changed() {
  const auto now_list = drives_->selectedItems();
  QSet<QTreeWidgetItem*> now(now_list.begin(), now_list.end());
  QSet<QTreeWidgetItem*> before = selected_;
  selected_ = now;
  if (filling_ || !work()) return;

  // The rows that lost the selection come first, as the list reports them.
  for (QTreeWidgetItem* row : before) {
    if (now.contains(row) || row_image(row) != IMG_CHECK) continue;
    set_image(row, IMG_FREE);
    work()->mntpoint[0] = '\0';
    FillDriveList();
  }
  for (QTreeWidgetItem* row : now) {
    if (before.contains(row)) continue;
    QByteArray text = row->text(0).left(kRowChars).toLatin1();
    if (text.isEmpty()) {
      message(QStringLiteral("Unable to read selected drive letter from window"),
              MB_OK | MB_ICONSTOP);
      continue;
    }
    int image = row_image(row);
    if (image != IMG_CHECK && image != IMG_FREE) continue;  // another volume's drive
    if (text.endsWith('\\')) text.chop(1);
    set_mntpoint(text);
    FillDriveList();
  }
}

void CMntArgsPropMntPnt::on_radio() {
  MntArgs* r = work();
  if (!r || filling_) return;
  if (to_folder_->isChecked()) {
    drives_->setEnabled(false);
    folder_->setEnabled(true);
    if (MntPointIsDriveLetter(r->mntpoint)) r->mntpoint[0] = '\0';
    if (!r->mntpoint[0]) {
      char folder[MNT_TEXT_SIZE];
      propose_folder(r->fsname, folder);
      set_mntpoint(folder);
      folder_proposed_ = true;
    }
  } else {
    drives_->setEnabled(true);
    folder_->setEnabled(false);
    if (!MntPointIsDriveLetter(r->mntpoint)) r->mntpoint[0] = '\0';
  }
  FillDriveList();
}

void CMntArgsPropMntPnt::on_folder_changed() {
  if (filling_ || !work()) return;
  // A text that cannot be taken is refused when the page is read.
  QByteArray bytes;
  if (folder_text(&bytes)) set_mntpoint(bytes);
  UpdateModified();
}

void CMntArgsPropMntPnt::on_browse() {
  std::string path;
  QString refused;
  MntFolderBrowser* browser = sheet()->browser();
  if (!browser ||
      !browser->browse(this,
                       QStringLiteral("Mount Point Selection\nPlease select an empty folder\n"
                                      "on an NTFS file system"),
                       &path, &refused)) {
    if (!refused.isEmpty()) message(refused, MB_OK | MB_ICONSTOP);
    return;
  }
  // The record takes the folder, as its bytes, only when the page is read.
  set_folder(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

bool CMntArgsPropMntPnt::ReadMountPoint(bool report) {
  MntArgs* r = work();
  // Until a fill has shown the choices, neither radio nor any row says what
  // the user wants: the record keeps its mount point rather than taking the
  // default drive.
  if (!r || !filled_) return true;
  QByteArray text;
  if (to_folder_->isChecked()) {
    if (!folder_text(&text)) {
      if (report)
        message(QStringLiteral("'%1' holds characters that stand for a name that cannot be "
                               "shown here; typed, it would name another folder.\n\nChoose "
                               "the folder with Browse.")
                    .arg(folder_->text()),
                MB_OK | MB_ICONSTOP);
      return false;
    }
    if (text.isEmpty() && DefaultMountFolder()) text = record_text(r->mntpoint);
  } else {
    QTreeWidgetItem* row = FindCheckedDriveRow();
    if (!row) {
      const auto selected = drives_->selectedItems();
      if (selected.size() > 1) {
        message(QStringLiteral("Multiple selections are not allowed."), MB_OK | MB_ICONSTOP);
        return false;
      }
      if (selected.size() == 1) row = selected.front();
    }
    if (row) {
      text = row->text(0).left(kRowChars).toLatin1();
    } else {
      ChooseDefaultDrive();
      text = record_text(r->mntpoint);
    }
    text = text.left(2);
    if (text.isEmpty()) {
      if (report)
        message(QStringLiteral("Internal Error: \nUnable to read selected drive letter from "
                               "dialog!"),
                MB_OK | MB_ICONSTOP);
      return false;
    }
  }
  while (text.endsWith('\\')) text.chop(1);
  // A drive's root typed as a folder ("E:\.") is the drive, stored as "E:".
  if (MntPointIsDriveLetter(text.constData())) text = text.left(2);
  set_mntpoint(text);
  return true;
}

bool CMntArgsPropMntPnt::ValidateMountPoint() {
  MntArgs* r = work();
  if (!r) return true;
  uint64_t mask = mnt_bit(MNTBIT_MNTPOINT);
  char text[kValidateText];
  if (MntArgsValidate(r, &mask, text, sizeof text) == 0) return true;
  message(text, MB_OK | MB_ICONSTOP);
  return false;
}

bool CMntArgsPropMntPnt::kill_active() {
  // A typed folder that cannot be taken keeps the page: the record still
  // holds the folder before it, which the validation would pass.
  QByteArray typed_folder;
  if (filled_ && work() && to_folder_->isChecked() && !folder_text(&typed_folder))
    return ReadMountPoint(true);
  (void)ReadMountPoint(true);
  return ValidateMountPoint();
}

bool CMntArgsPropMntPnt::apply_check() {
  if (!ReadMountPoint(true)) return false;
  return ValidateMountPoint();
}

void CMntArgsPropMntPnt::UpdateModified() {
  const MntArgs* s = stored();
  uint64_t mask = 0;
  SetModified(!s || !work() || MntArgsDiff(s, work(), &mask) != 0);
}
