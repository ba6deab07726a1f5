// The main dialog's commands: map and edit (the mount properties sheet),
// unmap, name servers, global options, help and About; see drvlistdlg.h.
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "clntcfg_ids.h"
#include "drvlistdlg.h"
#include "glblopts.h"
#include "mountcfg/errbox.h"
#include "mountcfg/fstab.h"
#include "nmsrvrsdlg.h"
#include "winsim/msgbox.h"

namespace {

constexpr const char* kSource = "DrvListDlg";

// The About box (dialog 100): the program icon, the version text and OK.
class CAboutDlg : public QDialog {
 public:
  CAboutDlg(const QIcon& program_icon, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("c%1").arg(IDD_ABOUT));
    setWindowTitle(QStringLiteral("About xrntclnt2"));
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("c%1").arg(IDI_PROGRAM));
    icon->setPixmap(program_icon.pixmap(32, 32));
    auto* text = new QLabel(QStringLiteral("xrntclnt2 Version 1.0"), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("c1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(ok, 0, Qt::AlignRight);
  }
};

}  // namespace

void CDrvListDlg::OnEditMapping() {
  if (!m_pFsList) return;
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.empty()) {
    Message(QStringLiteral("No file systems were selected."), QString::fromLatin1(kClntCaption),
            MB_ICONERROR);
    return;
  }
  FsListEntry* e = nullptr;
  for (QTreeWidgetItem* row : selected) {
    std::string name = row_name(row);
    if (FsListFind(m_pFsList, name.c_str(), &e, kSource, __LINE__) != 0) {
      ReportError(ERRBOX_STOP, 2, "Internal Error: '%s' not found", name.c_str());
      break;
    }
    StopRefreshTimer();
    sheet_runner_(e, this, env_);
    FsStatus* status = nullptr;
    int rc = env_.system->status_query(name.c_str(), &status);
    if (rc != 0)
      ReportError(ERRBOX_STOP, rc, "Error reading status of '%s'", name.c_str());
    else
      FsListUpdateEntry(e, &status, FSLIST_KIND_SEEN);
    FsListRelease(m_pFsList, &e, kSource, __LINE__);
    StartRefreshTimer();
  }
  FsListRelease(m_pFsList, &e, kSource, __LINE__);
  StartScan();
  FillFileSystemList();
}

void CDrvListDlg::OnUnmap() {
  if (!m_pFsList) return;
  StopRefreshTimer();
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.empty()) {
    Message(QStringLiteral("No file systems were selected."), QString::fromLatin1(kClntCaption),
            MB_ICONERROR);
  }
  FsListEntry* e = nullptr;
  for (QTreeWidgetItem* row : selected) {
    std::string name = row_name(row);
    QString qname = QString::fromLocal8Bit(name.c_str());
    if (Message(QStringLiteral("Are you sure you want to unmap:\n'%1'?").arg(qname),
                QStringLiteral("Unmap File System"), MB_YESNO) != IDYES)
      break;
    // The question names the file system, whatever its record: Unmap acts
    // on the record the store holds now (another program may have moved it
    // since the row was filled), read before the unmount. Its removal is
    // made only while the store still holds it.
    MntArgs* current = nullptr;
    int rc = FstabFindByFsname(name.c_str(), &current);
    if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) {
      ReportError(ERRBOX_STOP, rc, "Error removing registry entries for '%s'", name.c_str());
      break;
    }
    rc = env_.system->unmount(name.c_str());
    if (rc == 0 || rc == 12) {
      if (FsListFind(m_pFsList, name.c_str(), &e, kSource, __LINE__) != 0) {
        MntArgsFree(&current);
        ReportError(ERRBOX_STOP, 2, "Internal Error: '%s' not found", name.c_str());
        break;
      }
      // A file system without a mount record has nothing to delete.
      int deleted = current ? env_.system->fstab_delete(current) : 0;
      MntArgsFree(&current);
      // The row shows the state read now, unmounted, also when the record
      // stays: its status text is worked out from the new record, not kept
      // from before the unmount.
      FsStatus* status = nullptr;
      rc = env_.system->status_query(name.c_str(), &status);
      if (rc == 0) FsListUpdateEntry(e, &status, FSLIST_KIND_SEEN);
      if (deleted == FSTAB_STATUS_CHANGED) {
        clntcfg_report_changed(env_, this, name.c_str(), "while it was being unmapped",
                               "The file system was unmounted; its mount configuration was not "
                               "removed.");
        break;
      }
      if (deleted != 0) {
        ReportError(ERRBOX_STOP, deleted, "Error removing registry entries for '%s'", name.c_str());
        break;
      }
      if (rc != 0) ReportError(ERRBOX_STOP, rc, "Error gathering status of '%s'", name.c_str());
      FsListRelease(m_pFsList, &e, kSource, __LINE__);
    } else if (rc == 170) {
      MntArgsFree(&current);
      Message(QStringLiteral("The file system is in use\nand cannot be unmounted.\n\nPlease close "
                             "all applications and\ntry again."),
              qname, MB_OK);
      break;
    } else {
      MntArgsFree(&current);
      ReportError(ERRBOX_STOP, rc, "Could not unmount file system '%s'", name.c_str());
      break;
    }
  }
  FsListRelease(m_pFsList, &e, kSource, __LINE__);
  StartScan();
  FillFileSystemList();
  StartRefreshTimer();
}

void CDrvListDlg::OnNameServers() {
  StopRefreshTimer();
  int result;
  {
    CNmSrvrsDlg dialog(env_, this);
    result = env_.dialogs->run(&dialog);
  }
  if (result == QDialog::Accepted) {
    ClearFileSystemList();
    list_->clear();
    m_bProblemShown = false;
    m_nErrorLevel = 10;
    UpdateControls();
  }
  StartRefreshTimer();
}

void CDrvListDlg::OnGlobalOptions() {
  StopRefreshTimer();
  {
    CGlblOptsDlg dialog(env_, this);
    env_.dialogs->run(&dialog);
  }
  StartRefreshTimer();
}

void CDrvListDlg::OnHelpIndex() { clntcfg_open_help(env_, this); }

void CDrvListDlg::OnAbout() {
  CAboutDlg about(windowIcon(), this);
  env_.dialogs->run(&about);
}
