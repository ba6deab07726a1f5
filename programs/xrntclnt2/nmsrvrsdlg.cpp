// The name servers dialog and the fsnameservers file; see nmsrvrsdlg.h.
#include "nmsrvrsdlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>

#include "clntcfg_ids.h"
#include "common/base/name_table.h"
#include "common/startup/root.h"
#include "mountcfg/errbox.h"
#include "mountcfg/fileutil.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace {

// The question when the file changed since the dialog read it, as the FSM
// list editor asks it for its file.
const char* const kChangedText =
    "The fsnameservers file has been changed by another\n"
    "process.  Answer 'Yes' discard your changes and reload\n"
    "the file, or 'No' to save your current changes and\n"
    "overwrite the fsnameservers file\n\n"
    "Discard your changes and reload the file?";

// The bytes of a line's entry, kept in its row beside the text shown: the
// row's line is told by them, never by the display text.
constexpr int kEntryBytesRole = Qt::UserRole + 1;
constexpr unsigned kStop = MB_OK | MB_ICONERROR | MB_TOPMOST;

QString q(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }
QString q(const char* s) { return QString::fromLocal8Bit(s ? s : ""); }
// A path as messages show it: in the system's backslash form.
QString shown(const std::string& path) { return q(winsim::backslashed(path)); }

}  // namespace

std::string CNmSrvrsDlg::FilePath() {
  return std::string(get_install_root()) + "\\config\\fsnameservers";
}

CNmSrvrsDlg::CNmSrvrsDlg(const ClntCfgEnv& env, QWidget* parent) : QDialog(parent), env_(env) {
  setObjectName(QStringLiteral("c%1").arg(IDD_NAMESERVERS));
  setWindowTitle(QStringLiteral("Halcyra Name Servers"));
  auto* grid = new QGridLayout(this);
  auto* banner = new QLabel(this);
  banner->setObjectName(QStringLiteral("c%1").arg(IDC_NS_BANNER));
  banner->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
  grid->addWidget(banner, 0, 0, 1, 3);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("c%1").arg(IDC_NS_LIST));
  grid->addWidget(list_, 1, 0, 4, 2);
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("c%1").arg(IDC_NS_EDIT));
  grid->addWidget(edit_, 5, 0, 1, 2);
  auto make = [this](int id, const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setObjectName(QStringLiteral("c%1").arg(id));
    b->setAutoDefault(false);
    return b;
  };
  add_ = make(IDC_NS_ADD, "Add");
  remove_ = make(IDC_NS_REMOVE, "Remove");
  up_ = make(IDC_NS_UP, "Move Up");
  down_ = make(IDC_NS_DOWN, "Move Down");
  ok_ = make(IDC_NS_OK, "OK");
  cancel_ = make(IDC_NS_CANCEL, "Cancel");
  grid->addWidget(up_, 1, 2);
  grid->addWidget(down_, 2, 2);
  grid->addWidget(remove_, 3, 2);
  grid->addWidget(add_, 5, 2);
  grid->addWidget(ok_, 6, 1);
  grid->addWidget(cancel_, 6, 2);
  ok_->setDefault(true);

  connect(add_, &QPushButton::clicked, this, [this] { OnAddServer(); });
  connect(remove_, &QPushButton::clicked, this, [this] { OnRemoveServer(); });
  connect(up_, &QPushButton::clicked, this, [this] { OnMoveServerUp(); });
  connect(down_, &QPushButton::clicked, this, [this] { OnMoveServerDown(); });
  connect(ok_, &QPushButton::clicked, this, [this] { OnNameServersOK(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { m_nSel = row; });
  connect(edit_, &QLineEdit::textChanged, this, [this] {
    ok_->setDefault(false);
    add_->setDefault(true);
  });
  OnInitDialog();
}

CNmSrvrsDlg::~CNmSrvrsDlg() { CloseDatabases(); }

QPushButton* CNmSrvrsDlg::button(int id) const {
  switch (id) {
    case IDC_NS_ADD: return add_;
    case IDC_NS_REMOVE: return remove_;
    case IDC_NS_UP: return up_;
    case IDC_NS_DOWN: return down_;
    case IDC_NS_OK: return ok_;
    case IDC_NS_CANCEL: return cancel_;
    default: return nullptr;
  }
}

int CNmSrvrsDlg::exec() {
  if (ended_) return end_result_;
  return QDialog::exec();
}

void CNmSrvrsDlg::done(int result) {
  ended_ = true;
  end_result_ = result;
  QDialog::done(result);
}

void CNmSrvrsDlg::reject() {
  CloseDatabases();
  QDialog::reject();
}

void CNmSrvrsDlg::CloseDatabases() {
  char text[256];
  CfgDbClose(&m_pDb, 0, text, sizeof text);
  CfgDbClose(&m_pDbOrig, 0, text, sizeof text);
}

int CNmSrvrsDlg::Message(const QString& text, unsigned type) {
  return env_.prompter->show(this, QString::fromLatin1(kClntSetupCaption), text, type);
}

void CNmSrvrsDlg::OnInitDialog() {
  std::string root = get_install_root();
  FileInfo info{};
  if (FileStat((root + "\\config").c_str(), &info) != 0 || info.kind != FILE_KIND_DIR) {
    env_.prompter->show(this, QStringLiteral("Name Servers"),
                        QStringLiteral("Cannot determine installation location.\n\nPlease verify "
                                       "installation."),
                        kStop);
    done(-1);
    return;
  }
  path_ = FilePath();
  OpenDatabases();
  FillServerList();
}

void CNmSrvrsDlg::OpenDatabases() {
  char text[128] = "";
  int rc = CfgDbOpen(path_.c_str(), FILE_OPEN_WRITE | FILE_OPEN_CREATE, CFG_MODE_FIELDS, &m_pDb,
                     text, sizeof text);
  if (rc != 0) {
    Message(QStringLiteral("Could not open fsnameservers file.\nFile: %1\nReason (%2): %3")
                .arg(shown(path_))
                .arg(rc)
                .arg(q(text)),
            kStop);
  } else {
    text[0] = '\0';
    rc = CfgDbDuplicate(&m_pDbOrig, m_pDb, text, sizeof text);
    if (rc != 0) {
      // Without the copy no change could be told from none: nothing may be edited.
      Message(QStringLiteral("Error(%1) copying \"%2\"\nReason: %3").arg(rc).arg(shown(path_)).arg(q(text)),
              kStop);
      CfgDbClose(&m_pDb, 0, text, sizeof text);
    }
  }
}

bool CNmSrvrsDlg::RefuseWithoutDb() {
  if (m_pDb && m_pDbOrig) return false;
  Message(QStringLiteral("The name server list is not open.\nFile: %1").arg(shown(FilePath())),
          kStop);
  return true;
}

void CNmSrvrsDlg::FillServerList() {
  QSignalBlocker block(list_);
  list_->clear();
  if (m_pDb) {
    int rc = 0;
    for (int n = 0;; ++n) {
      CfgLine* line = nullptr;
      rc = CfgDbGetLine(m_pDb, n, &line);
      if (rc != 0) break;
      if (!line->field[0]) continue;
      // The row is made whole before it goes in at the end: a row made
      // inside the list, or changed there, is first looked for among all
      // rows, which made a fill cost the square of the entries.
      auto* item = new QListWidgetItem(q(line->field[0]));
      item->setData(Qt::UserRole, n);
      item->setData(kEntryBytesRole, QByteArray(line->field[0]));
      list_->addItem(item);
    }
    if (rc != CFG_STATUS_NO_LINE)
      Message(QStringLiteral("Error(%1) loading \"%2\"").arg(rc).arg(shown(path_)), kStop);
  }
  if (m_nSel >= 0 && m_nSel < list_->count()) list_->setCurrentRow(m_nSel);
}

int CNmSrvrsDlg::FindEntry(const std::string& text) {
  char* fields[CFG_MAX_FIELDS + 1] = {};
  std::string copy = text;
  fields[0] = copy.data();
  int index = -1;
  if (CfgDbFindLine(m_pDb, nullptr, fields, nullptr, nullptr, &index) != 0) return -1;
  return index;
}

int CNmSrvrsDlg::LineOfRow(int row) {
  QListWidgetItem* item = list_->item(row);
  if (!item) return -1;
  bool ok = false;
  const int n = item->data(Qt::UserRole).toInt(&ok);
  CfgLine* line = nullptr;
  if (!ok || CfgDbGetLine(m_pDb, n, &line) != 0 || !line->field[0] ||
      item->data(kEntryBytesRole).toByteArray() != QByteArray(line->field[0]))
    return -1;
  return n;
}

void CNmSrvrsDlg::OnAddServer() {
  if (RefuseWithoutDb()) return;
  std::string text = edit_->text().toLocal8Bit().toStdString();
  if (text.empty()) {
    Message(QStringLiteral("Please type your entry\ninto the edit box"), kStop);
    return;
  }
  // An entry is a host name or an address: taken whole up to the longest
  // host name the system carries, else refused in words (a cut name would
  // be another host).
  std::string refusal;
  if (!name_bytes_fit(text, NAME_HOST_MAX, "Name server entry", &refusal)) {
    Message(q(refusal), kStop);
    return;
  }
  if (FindEntry(text) >= 0) {
    Message(QStringLiteral("Entry \"%1\" already exists").arg(q(text)), kStop);
    return;
  }
  char* fields[2] = {text.data(), nullptr};
  char reason[128] = "";
  int rc = CfgDbInsertLine(m_pDb, 999999, nullptr, fields, nullptr, reason, sizeof reason);
  if (rc != 0) {
    Message(QStringLiteral("Error adding \"%1\" to database\nReason: %2").arg(q(text)).arg(q(reason)),
            kStop);
    return;
  }
  edit_->clear();
  m_nSel = list_->count();
  FillServerList();
}

void CNmSrvrsDlg::OnRemoveServer() {
  if (RefuseWithoutDb()) return;
  int sel = list_->currentRow();
  if (sel < 0 || !list_->item(sel)) {
    Message(QStringLiteral("No items are selected"), kStop);
    return;
  }
  std::string text = list_->item(sel)->text().toLocal8Bit().toStdString();
  // The selected row's own line: of entries with equal text, the one chosen.
  int index = LineOfRow(sel);
  if (index < 0) {
    Message(QStringLiteral("Entry \"%1\" was not found in database").arg(q(text)), kStop);
    return;
  }
  int rc = CfgDbDeleteLine(m_pDb, index);
  if (rc != 0) {
    Message(QStringLiteral("Error(%1) removing \"%2\" from database").arg(rc).arg(q(text)), kStop);
  } else if (sel == list_->count() - 1) {
    m_nSel = sel - 1;
  } else {
    m_nSel = sel;
  }
  FillServerList();
}

void CNmSrvrsDlg::OnMoveServerUp() { MoveServer(-1); }

void CNmSrvrsDlg::OnMoveServerDown() { MoveServer(1); }

// Moves the selected entry one line up (step -1) or down (step 1): a copy of
// its line, whole (the texts its bytes read as, fields and comment, not the
// text the list shows), goes in before the line above or after the line
// below, and then the line itself goes; a failure changes nothing.
void CNmSrvrsDlg::MoveServer(int step) {
  if (RefuseWithoutDb()) return;
  int sel = list_->currentRow();
  if (sel < 0 || !list_->item(sel)) {
    Message(QStringLiteral("No items are selected"), kStop);
    return;
  }
  const int neighbour_row = sel + step;
  if (neighbour_row < 0 || neighbour_row >= list_->count()) return;
  const QString neighbour = list_->item(neighbour_row)->text();
  const QString text = list_->item(sel)->text();
  // The lines of the two rows themselves, so that entries of equal text
  // move as the rows shown do.
  int neighbour_index = LineOfRow(neighbour_row);
  if (neighbour_index < 0) {
    Message(QStringLiteral("Entry \"%1\" was not found in database").arg(neighbour), kStop);
    return;
  }
  int index = LineOfRow(sel);
  CfgLine* line = nullptr;
  if (index < 0 || CfgDbGetLine(m_pDb, index, &line) != 0) {
    Message(QStringLiteral("Entry \"%1\" was not found in database").arg(text), kStop);
    return;
  }
  char reason[128] = "";
  int rc = CfgDbInsertLine(m_pDb, step < 0 ? neighbour_index : neighbour_index + 1, nullptr,
                           line->field, line->comment, reason, sizeof reason);
  if (rc != 0) {
    // The two directions' texts differ by the full stop after "database".
    Message((step < 0 ? QStringLiteral("Error(%1) inserting \"%2\" into database\nReason: %3")
                      : QStringLiteral("Error(%1) inserting \"%2\" into database.\nReason: %3"))
                .arg(rc)
                .arg(text)
                .arg(q(reason)),
            kStop);
  } else if ((rc = CfgDbDeleteLine(m_pDb, step < 0 ? index + 1 : index)) != 0) {
    Message(QStringLiteral("Error(%1) removing \"%2\" from database").arg(rc).arg(text), kStop);
  } else {
    m_nSel = std::max(0, sel + step);
  }
  FillServerList();
}

void CNmSrvrsDlg::OnNameServersOK() {
  if (!m_pDb || !m_pDbOrig) {
    // Nothing was loaded, so nothing can have changed.
    reject();
    return;
  }
  bool save = false;
  if (CfgDbCompare(m_pDb, m_pDbOrig) != 0)
    save = env_.prompter->show(this, QString::fromLatin1(kClntSetupCaption),
                               QStringLiteral("Do you want to save the changes?"),
                               MB_YESNO | MB_ICONQUESTION) == IDYES;
  char text[256] = "";
  int rc = 0;
  if (save) {
    // The file is written only while it still holds what the dialog read:
    // an entry another program added meanwhile is not saved over unasked.
    rc = CfgDbWriteIfUnchanged(m_pDb, text, sizeof text);
    if (rc == CFG_STATUS_CHANGED) {
      int answer = env_.prompter->show(this, QStringLiteral("Warning fsnameservers Changed"),
                                       QString::fromLatin1(kChangedText),
                                       MB_YESNO | MB_ICONWARNING);
      if (answer == IDYES) {
        // The edits go; the file is shown as it is now, and the dialog stays.
        CloseDatabases();
        OpenDatabases();
        FillServerList();
        return;
      }
      text[0] = '\0';
      rc = CfgDbWrite(m_pDb, text, sizeof text);
    }
  }
  if (rc == 0) rc = CfgDbClose(&m_pDb, 0, text, sizeof text);
  if (rc != 0) {
    Message(QStringLiteral("Error(%1) saving \"%2\".\nMessage: %3").arg(rc).arg(shown(path_)).arg(q(text)),
            kStop);
    CloseDatabases();
    if (save)
      accept();
    else
      reject();
    return;
  }
  CfgDbClose(&m_pDbOrig, 0, text, sizeof text);
  if (!save) {
    reject();
    return;
  }
  if (env_.prompter->show(this, QString::fromLatin1(kClntSetupCaption),
                          QStringLiteral("Halcyra Services need to be restarted\nfor changes to "
                                         "take affect.\n\nRestart Halcyra Service now?"),
                          MB_YESNO | MB_ICONQUESTION) == IDYES) {
    StopStartServices(0);
    StopStartServices(1);
  }
  accept();
}

int CNmSrvrsDlg::StopStartServices(int start) {
  // The services' message text is not shown; 127 bytes are offered for it.
  char text[127] = "";
  if (start == 0) {
    int rc = env_.system->services_stop(1, text, sizeof text);
    if (rc != 0) ReportError(ERRBOX_STOP, rc, "Failed to stop Halcyra Windows Services");
    return rc;
  }
  int rc = env_.system->services_start(text, sizeof text);
  if (rc != 0) ReportError(ERRBOX_STOP, rc, "Failed to start Halcyra Windows Services");
  return rc;
}
