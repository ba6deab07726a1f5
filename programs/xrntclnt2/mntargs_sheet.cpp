// The mount properties sheet and its Apply; see mntargs_sheet.h.
#include "mntargs_sheet.h"

#include <strings.h>

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QPushButton>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "mntargs_cache.h"
#include "mntargs_dlan.h"
#include "mntargs_mntpnt.h"
#include "mntargs_opts.h"
#include "mntargs_page.h"
#include "mountcfg/errbox.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "winsim/msgbox.h"
#include "winsim/status.h"

namespace {

constexpr int kMountText = 512;
constexpr const char* kSaveError = "Error while saving configuration to Windows Registry";
constexpr const char* kNotSaved =
    "The changes were not saved. Open the properties again to edit the current configuration.";

// The Fstab key the record will be stored under: the drive's upper-case
// letter and colon for a drive mount point, else the name the store gives a
// folder's record (the start of the file-system name that the key field
// holds).
void name_fstab_key(MntArgs* r) {
  memset(r->fstab_key, 0, sizeof r->fstab_key);
  if (MntPointIsDriveLetter(r->mntpoint)) {
    r->fstab_key[0] = static_cast<char>(toupper(static_cast<unsigned char>(r->mntpoint[0])));
    r->fstab_key[1] = ':';
    return;
  }
  char name[sizeof r->fstab_key];
  if (FstabSubkeyName(r, name) == 0) memcpy(r->fstab_key, name, sizeof name);
}

// A save the store refused. A key that holds another file system's record
// (183) is named, with the rule that made the two records meet there; a
// mount point another file system's record mounts on (16) is named.
void report_save_error(const MntArgs* work, int status) {
  if (status == W_EBUSY)
    ReportError(ERRBOX_STOP, status,
                "%s\n\nMount point '%.*s' is already the mount point of another file system,\n"
                "or lies inside or around another file system's mount folder.",
                kSaveError, static_cast<int>(MNT_TEXT_SIZE), work->mntpoint);
  else if (status == static_cast<int>(ERROR_ALREADY_EXISTS))
    ReportError(ERRBOX_STOP, status,
                "%s\n\nThe registry key '%.*s' holds the configuration of another file system.\n"
                "A file system mounted on a folder is stored under the first %d characters\n"
                "of its name, one mounted on a drive under the drive letter.",
                kSaveError, static_cast<int>(sizeof work->fstab_key), work->fstab_key,
                static_cast<int>(sizeof work->fstab_key - 1));
  else
    ReportError(ERRBOX_STOP, status, "%s", kSaveError);
}

// A file-system name as the main list and the library's boxes show it: its
// bytes in the local 8-bit form, up to the record field's end.
QString shown_name(const char (&fsname)[MNT_TEXT_SIZE]) {
  return QString::fromLocal8Bit(fsname, static_cast<qsizetype>(strnlen(fsname, sizeof fsname)));
}

// A mount that took, with what it could not do beside it (a share on the
// drive that could not be published again), said when there is any.
void note_mounted_with(const char* fsname, const char* text) {
  if (text[0]) ReportError(ERRBOX_NOTE, 0, "File system '%s' was mounted.\n\n%s", fsname, text);
}

// Registry key names match without regard to case.
bool same_key(const MntArgs* a, const MntArgs* b) {
  return strncasecmp(a->fstab_key, b->fstab_key, sizeof a->fstab_key) == 0;
}

}  // namespace

static_assert(int{IDC_SHEET_OK} == int{xrqt::SHEET_OK} &&
              int{IDC_SHEET_CANCEL} == int{xrqt::SHEET_CANCEL});

CMntArgsEditDlg::CMntArgsEditDlg(FsListEntry* entry, QWidget* parent, const ClntCfgEnv& env,
                                 MntFolderBrowser* browser)
    : xrqt::PropertySheet(QString::fromLatin1(kClntCaption), parent),
      entry_(entry),
      env_(env),
      browser_(browser) {
  if (!browser_) browser_ = own_browser_ = new QtFolderBrowser;
  setObjectName(QStringLiteral("mntargs_sheet"));

  // OK and Cancel are the shared sheet's; Apply and Help are this sheet's.
  apply_ = button_box()->addButton(QStringLiteral("Apply"), QDialogButtonBox::ApplyRole);
  apply_->setObjectName(mntargs_control_name(ID_APPLY_NOW));
  apply_->setEnabled(false);
  QPushButton* help = button_box()->addButton(QStringLiteral("Help"), QDialogButtonBox::HelpRole);
  help->setObjectName(mntargs_control_name(IDC_SHEET_HELP));
  connect(apply_, &QPushButton::clicked, this, &CMntArgsEditDlg::on_apply);
  connect(help, &QPushButton::clicked, this, &CMntArgsEditDlg::on_help);

  // The working record is made afresh from the stored record, or from the
  // defaults for a file system this client has not configured.
  const MntArgs* stored = entry_ && entry_->status ? entry_->status->mntargs : nullptr;
  if (entry_) {
    MntArgsFree(&entry_->work);
    if (stored) {
      entry_->work = MntArgsDup(stored);
      shown_ = MntArgsDup(stored);
      in_store_ = MntArgsDup(stored);
    } else if ((entry_->work = MntArgsNew()) != nullptr) {
      // A new record shows the file system under its name; a stored one
      // keeps the display name it has.
      snprintf(entry_->work->fsname, sizeof entry_->work->fsname, "%.*s", FSSTATUS_NAME_SIZE,
               entry_->status ? entry_->status->name : "");
      snprintf(entry_->work->fsdispname, sizeof entry_->work->fsdispname, "%s",
               entry_->work->fsname);
    }
  }
  if (entry_ && stored && (!shown_ || !in_store_)) MntArgsFree(&entry_->work);
  if (!entry_ || !entry_->work) {
    env_.prompter->show(this, QString::fromLatin1(kClntCaption), QStringLiteral("Out of memory."),
                        MB_OK | MB_ICONSTOP);
    return;
  }

  add_page(QStringLiteral("Mount Point"),
           [this](QWidget* stack) { return new CMntArgsPropMntPnt(this, stack); });
  add_page(QStringLiteral("Distributed LAN"),
           [this](QWidget* stack) { return new CMntArgsPropDlan(this, stack); });
  add_page(QStringLiteral("Advanced Mount Options"),
           [this](QWidget* stack) { return new CMntArgsPropOpts(this, stack); });
  add_page(QStringLiteral("Advanced Cache Options"),
           [this](QWidget* stack) { return new CMntArgsPropCache(this, stack); });
  setWindowTitle(QStringLiteral("%1 Properties").arg(shown_name(entry_->work->fsname)));
  start(PAGE_MNTPNT);
}

CMntArgsEditDlg::~CMntArgsEditDlg() {
  // The pages go before the working record they point into.
  delete_pages();
  if (entry_) MntArgsFree(&entry_->work);
  MntArgsFree(&shown_);
  MntArgsFree(&in_store_);
  delete own_browser_;
}

CMntArgsPage* CMntArgsEditDlg::page(int index) const {
  // Every page of this sheet is made by its factories above.
  return static_cast<CMntArgsPage*>(xrqt::PropertySheet::page(index));
}

void CMntArgsEditDlg::page_modified_changed() {
  bool any = false;
  for (int i = 0; i < page_count(); ++i) any = any || (page(i) && page(i)->modified());
  apply_->setEnabled(any);
}

void CMntArgsEditDlg::refresh_pages() {
  for (int i = 0; i < page_count(); ++i)
    if (CMntArgsPage* p = page(i)) p->UpdateModified();
}

void CMntArgsEditDlg::accept() {
  if (!entry_ || !entry_->work) {
    QDialog::accept();
    return;
  }
  if (ApplyChanges() == 0) QDialog::accept();
}

void CMntArgsEditDlg::on_apply() {
  if (entry_ && entry_->work) (void)ApplyChanges();
}

void CMntArgsEditDlg::on_help() { clntcfg_open_help(env_, this); }

void CMntArgsEditDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    on_help();
    return;
  }
  QDialog::keyPressEvent(event);
}

int CMntArgsEditDlg::ask(const QString& caption, const QString& text, unsigned type) {
  return env_.prompter->show(this, caption, text, type);
}

void CMntArgsEditDlg::note_in_store(const MntArgs* record) {
  // Without memory for the copy the sheet forgets the record, and the next
  // Apply finds the store changed rather than writing over it.
  MntArgs* copy = MntArgsDup(record);
  MntArgsFree(&in_store_);
  in_store_ = copy;
}

int CMntArgsEditDlg::ApplyChanges() {
  if (!entry_ || !entry_->work) return 0;
  MntArgs* work = entry_->work;

  // 1. Every made page reads and checks its values; the first refusal ends
  // Apply with that page shown.
  static const int kCheckOrder[] = {PAGE_MNTPNT, PAGE_OPTS, PAGE_DLAN, PAGE_CACHE};
  for (int index : kCheckOrder) {
    CMntArgsPage* p = page(index);
    if (p && !p->apply_check()) {
      if (index != current_index()) show_page(index);
      return MNTSHEET_PAGE_REJECTED;
    }
  }

  // 2. Nothing changed in a configured file system: nothing to do. The
  // record compared, and checked in the store below, is the one the sheet
  // showed, whatever a refresh of the list put into the entry since.
  const MntArgs* stored = shown_;
  uint64_t diff = 0;
  if (stored && !MntArgsDiff(work, stored, &diff)) {
    refresh_pages();
    return 0;
  }

  // 3. Confirmation.
  QString name = shown_name(work->fsname);
  QString question =
      stored ? QStringLiteral(
                   "Changes will require unmounting and remounting\nfile system '%1'.\n\n"
                   "If you choose to continue remounting, please\nclose all applications and "
                   "make sure all shared\nfolders for this file system are unshared, or a\n"
                   "reboot will be required to apply changes.\n\nContinue re-mount of '%1'?")
                   .arg(name)
             : QStringLiteral("Are you sure you want to mount:\n'%1'?").arg(name);
  if (ask(QStringLiteral("Mount File System"), question, MB_YESNO | MB_ICONQUESTION) != IDYES)
    return MNTSHEET_DECLINED;

  // What the steps below need is checked before anything is unmounted: the
  // copies of the records, and everything the write of step 6 checks (the
  // whole record, the names that make its key, named as step 5 names it, and
  // a key that must not hold another file system's record). A refusal leaves
  // the mounted configuration as it was.
  MntArgs* old = nullptr;
  MntArgs* defaults = MntArgsNew();
  if (!defaults || (stored && !(old = MntArgsDup(stored)))) {
    MntArgsFree(&defaults);
    ReportError(ERRBOX_STOP, ERROR_NOT_ENOUGH_MEMORY, "Could not allocate memory mount information");
    refresh_pages();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  name_fstab_key(work);
  int status = FstabCheckWrite(work);
  if (status != 0) {
    report_save_error(work, status);
    MntArgsFree(&defaults);
    MntArgsFree(&old);
    refresh_pages();
    return status;
  }
  // The sheet edits the record it was opened on (or, after a write of its
  // own whose mount failed, the record it wrote): when another program has
  // changed or removed it since (or configured a file system that had none),
  // nothing is done. The write below tests it again, with its change.
  status = FstabCheckUnchanged(work->fsname, in_store_);
  if (status != 0) {
    if (status == FSTAB_STATUS_CHANGED)
      clntcfg_report_changed(env_, this, work->fsname, "while its properties were open", kNotSaved);
    else
      report_save_error(work, status);
    MntArgsFree(&defaults);
    MntArgsFree(&old);
    refresh_pages();
    return status;
  }

  // 4. Unmount the old configuration.
  bool remount_old = false;
  bool mount_now = true;
  if (old) {
    int rc = env_.system->unmount(old->fsname);
    if (rc == 0) {
      remount_old = true;
    } else {
      if (rc == static_cast<int>(ERROR_BUSY))
        ask(shown_name(old->fsname),
            QStringLiteral("The file system is in use\nand cannot be unmounted."), MB_OK);
      else
        ReportError(ERRBOX_STOP, rc, "Could not unmount file system %s", old->fsname);
      int save = ask(QString::fromLatin1(kClntCaption),
                     QStringLiteral("You can save the changes anyway.\nHowever, they won't take "
                                    "affect until the\nnext reboot.\n\nSave the changes and "
                                    "apply on reboot?"),
                     MB_YESNO | MB_ICONQUESTION);
      if (save != IDYES) {
        MntArgsFree(&defaults);
        MntArgsFree(&old);
        refresh_pages();
        return rc;
      }
      mount_now = false;
    }
  }

  // 5. The key of the new record was named above.

  // 6. Write it: every value that differs from the defaults in the new or the
  // old record, so a value set back to its default replaces the old one.
  bool old_key_deleted = false;
  bool revert_road = false;
  // Whether the store holds the old record: step 10 mounts the file system
  // by its name, which mounts whatever record the store holds then.
  bool store_holds_old = true;
  uint64_t mask = 0;
  MntArgsDiff(work, defaults, &mask);
  uint64_t old_mask = 0;
  if (old) MntArgsDiff(old, defaults, &old_mask);
  mask |= old_mask;
  // 7. A renamed key: the old one goes, in the same registry transaction as
  // the write, which is made only while the store still holds the old record.
  status = env_.system->fstab_replace(in_store_, work, &mask);
  if (status == FSTAB_STATUS_CHANGED) {
    clntcfg_report_changed(env_, this, work->fsname, "while its properties were open", kNotSaved);
  } else if (status != 0) {
    report_save_error(work, status);
  } else {
    old_key_deleted = in_store_ && in_store_->fstab_key[0] && !same_key(in_store_, work);
    note_in_store(work);
    store_holds_old = false;
  }

  // 8. Mount the new configuration and take its status.
  if (status == 0) {
    char text[kMountText] = {};
    if (mount_now) {
      status = env_.system->mount_by_name(work->fsname, text, sizeof text);
      if (status != 0)
        ReportError(ERRBOX_STOP, status, "File system '%s' did not mount\n\n%s", work->fsname,
                    text);
      else
        note_mounted_with(work->fsname, text);
    }
    FsStatus* fresh = nullptr;
    if (status == 0) {
      status = env_.system->status_query(work->fsname, &fresh);
      if (status != 0) {
        ReportError(ERRBOX_STOP, status, "Could not stat newly mounted file system %s",
                    work->fsname);
      } else if (!fresh || !fresh->mntargs) {
        ReportError(ERRBOX_STOP, 0, "Registry information not found for file system %s",
                    work->fsname);
        // The record just written is not there: Apply did not succeed.
        status = ERROR_FILE_NOT_FOUND;
        FsStatusFree(&fresh);
      } else {
        // The sheet now shows the record this Apply stored.
        MntArgs* now_shown = MntArgsDup(fresh->mntargs);
        if (now_shown) {
          MntArgsFree(&shown_);
          shown_ = now_shown;
        }
        note_in_store(fresh->mntargs);
        FsListSetEntryStatus(entry_, &fresh);
        MntArgsFree(&defaults);
        MntArgsFree(&old);
        refresh_pages();
        return 0;
      }
    }
    revert_road = true;
  }

  // 9. The new configuration failed: offer to put the old key back.
  if (revert_road && old_key_deleted) {
    int revert = ask(QString::fromLatin1(kClntCaption),
                     QStringLiteral("The changes have been saved to Registry.\nDo you want to "
                                    "revert back to the original.\n\nRevert changes in the "
                                    "Windows Registry?"),
                     MB_YESNO | MB_ICONQUESTION);
    if (revert != IDYES) {
      MntArgsFree(&defaults);
      MntArgsFree(&old);
      refresh_pages();
      return status;
    }
    // The old record goes back and the new key goes, in one transaction,
    // while the store still holds the record this Apply wrote.
    status = env_.system->fstab_replace(work, old, &mask);
    if (status == 0) {
      note_in_store(old);
      store_holds_old = true;
    }
    if (status == FSTAB_STATUS_CHANGED)
      clntcfg_report_changed(env_, this, work->fsname, "after the changes were saved",
                     "The original configuration was not put back.");
    else if (status != 0)
      // The new key is then the file system's only record: it stays, and
      // Apply fails with the write's status.
      ReportError(ERRBOX_STOP, status,
                  "Error while restoring old configuration \nto Windows Registry");
  }

  // 10. Mount the old configuration again when this Apply unmounted it and
  // the store holds it: a new record that stayed (under the same key, or a
  // revert that could not be made) is not mounted again in its place.
  if (remount_old && store_holds_old) {
    char text[kMountText] = {};
    int rc = env_.system->mount_by_name(old->fsname, text, sizeof text);
    if (rc != 0)
      ReportError(ERRBOX_STOP, rc, "Error remounting file system '%s'\n\n%s", old->fsname, text);
    else
      note_mounted_with(old->fsname, text);
  }

  // 11.
  MntArgsFree(&defaults);
  MntArgsFree(&old);
  refresh_pages();
  return status;
}
