// The main dialog's refresh: the timer, the configured file systems, the scan
// thread's walk of the name server's service list and its completion
// (command 1066); see drvlistdlg.h.
#include <unistd.h>

#include <QDateTime>
#include <QHash>
#include <QLineEdit>
#include <QMetaObject>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "clntcfg_ids.h"
#include "common/proto/nsreq.h"
#include "common/proto/pmap.h"
#include "drvlistdlg.h"
#include "mountcfg/errbox.h"
#include "winsim/status.h"
#include "winsim/msgbox.h"

namespace {

constexpr const char* kSource = "DrvListDlg";
constexpr int kRefreshMs = 3000;
// A name server that never ends its list cannot keep one scan going for ever:
// the request's index is a 16-bit field, so a list that has not ended after
// its last index never will. Any list the field can carry is taken whole.
constexpr int kMaxScanEntries = 0x10000;

// The scan's status query: a batch of the environment's, made on the scan
// thread for one pass.
int query_batch(void* batch, const char* name, FsStatus** out) {
  return static_cast<ClntStatusBatch*>(batch)->query(name, out);
}

}  // namespace

void CDrvListDlg::OnCommand(int id) {
  switch (id) {
    case ID_CMD_EXIT: reject(); break;
    case ID_CMD_REFRESH: OnRefresh(); break;
    case ID_CMD_MAP:
    case ID_CMD_EDIT_MAPPING:
    case ID_TB_MAP:
    case ID_TB_PROPERTIES: OnEditMapping(); break;
    case ID_CMD_UNMAP:
    case ID_TB_UNMAP: OnUnmap(); break;
    case ID_CMD_NAMESERVERS:
    case ID_TB_NAMESERVERS: OnNameServers(); break;
    case ID_CMD_GLOBAL_OPTIONS: OnGlobalOptions(); break;
    case ID_CMD_HELP_INDEX: OnHelpIndex(); break;
    case ID_CMD_ABOUT: OnAbout(); break;
    case ID_CMD_SCAN_DONE: OnScanDone(); break;
    default: break;
  }
}

void CDrvListDlg::StartRefreshTimer() {
  // The first refresh comes at once, the others every period.
  QMetaObject::invokeMethod(this, [this] { OnCommand(ID_CMD_REFRESH); }, Qt::QueuedConnection);
  m_tTimerStart = env_.clock->now();
  env_.timer->start(kRefreshMs);
  m_bTimerRunning = true;
}

void CDrvListDlg::StopRefreshTimer() {
  m_bTimerRunning = false;
  env_.timer->stop();
}

void CDrvListDlg::OnRefresh() {
  if (m_bScanBusy || !m_pFsList) return;
  StartScan();
  FillFileSystemList();
}

void CDrvListDlg::StartScan() {
  if (m_hScanThread.joinable() || !m_pFsList) return;
  LoadConfiguredFileSystems();
  try {
    m_hScanThread = std::thread([this] { ScanThreadProc(); });
  } catch (const std::system_error&) {
    Message(QStringLiteral("Error creating refresh thread"), QString::fromLatin1(kClntCaption),
            MB_ICONERROR);
  }
}

void CDrvListDlg::LoadConfiguredFileSystems() {
  VolList* configured = nullptr;
  int rc = env_.system->load_configured(&configured);
  if (rc != 0) {
    ReportError(ERRBOX_STOP, rc, "Error loading mount information from registry.");
    return;
  }
  // Every entry is found by its name's key from one walk of the list, made
  // under the lock held for the whole load: a find per configured file
  // system walked the list each time, the square of the file systems.
  std::string failed_name;
  _FsListLk_Lock(m_pFsList, kSource, __LINE__);
  QHash<QByteArray, FsListEntry*> entries;
  for (FsListEntry* e = FsListFirst(m_pFsList, kSource, __LINE__); e;
       e = FsListNext(m_pFsList, e))
    if (e->status) entries.insert(name_key(e->status->name), e);
  for (VolNode* n = configured ? configured->first : nullptr; n; n = n->next) {
    if (!n->status) continue;
    const std::string name(n->status->name, strnlen(n->status->name, FSSTATUS_NAME_SIZE - 1));
    const QByteArray key = name_key(name);
    if (FsListEntry* e = entries.value(key)) {
      FsListUpdateEntry(e, &n->status, FSLIST_KIND_INITIAL);
      e->flags |= FSLIST_LOADED;
      continue;
    }
    FsListEntry* e = nullptr;
    rc = FsListAdd(m_pFsList, &n->status, &e);
    if (rc != 0) {
      failed_name = name;
      break;
    }
    FsListUpdateEntry(e, nullptr, FSLIST_KIND_INITIAL);
    e->flags |= FSLIST_LOADED;
    entries.insert(key, e);
    FsListRelease(m_pFsList, &e, kSource, __LINE__);  // the add's hold
  }
  _FsListLk_Unlock(m_pFsList, kSource, __LINE__);
  VolListFree(&configured);
  if (!failed_name.empty())
    ReportError(ERRBOX_STOP, rc, "Allocation error on FS=%s", failed_name.c_str());
}

QString CDrvListDlg::TimeText() const {
  time_t t = static_cast<time_t>(env_.clock->now());
  struct tm local;
  localtime_r(&t, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return QString::fromLatin1(text);
}

void CDrvListDlg::ShowScanStatus(const QString& text) { emit scanStatus(text); }

int CDrvListDlg::ScanThreadProc() {
  if (m_bScanBusy.exchange(1)) return 0;

  // Every entry is unseen until the name server lists it.
  for (FsListEntry* e = FsListFirst(m_pFsList, kSource, __LINE__); e;
       e = FsListNext(m_pFsList, e))
    e->flags |= FSLIST_NOT_SEEN;

  int result = 0;
  QString message;
  int sock = -1;
  int count = 0;
  std::vector<std::string> names;  // as the name server listed them
  char host[FSM_PMAP_HOST_SIZE];
  int rc = FsmGetPortMapperHost(sizeof host, host);
  if (rc != 0) {
    result = rc;
    message = QString::asprintf("Can't get local host name (%d/0x%X)", rc, unsigned(rc));
  } else {
    if (m_nErrorLevel > 5) ShowScanStatus(TimeText() + QStringLiteral(" Connecting to local FSMPM..."));
    char text[256] = "";
    sock = FsmPmConnect(host, text, sizeof text);
    if (sock < 0) {
      result = -1;
      if (text[0])
        message = TimeText() + QStringLiteral(": ") + QString::fromLocal8Bit(text);
      else
        message = TimeText() + QString::asprintf(": Can't connect to local FSMPM (%d/0x%X)", -1,
                                                 0xFFFFFFFFu);
    } else {
      {
        std::lock_guard<std::mutex> lock(scan_socket_mu_);
        scan_socket_ = sock;
      }
      auto msg = std::make_unique<pm_msg_t>();
      for (int index = 0;; ++index) {
        if (closing_ || index >= kMaxScanEntries) {
          result = closing_ ? ERROR_OPERATION_ABORTED : ERROR_BUFFER_OVERFLOW;
          message = QString::asprintf("Error retrieving FS list from Name Server (%d).", result);
          break;
        }
        if (m_nErrorLevel > 5)
          ShowScanStatus(TimeText() + QStringLiteral(" Scanning Name Server for file systems..."));
        memset(msg.get(), 0, sizeof *msg);
        char err[256] = "";
        rc = FsmListEntry(sock, index, msg.get(), err, sizeof err);
        if (rc == 2) break;
        if (rc != 0) {
          result = rc;
          if (err[0])
            message = QString::fromLocal8Bit(err);
          else if (rc == -1)
            message = QStringLiteral("Error retrieving FS list from Name Server.");
          else
            message = QString::asprintf("Error retrieving FS list from Name Server (%d).", rc);
          break;
        }
        ++count;
        names.emplace_back(msg->name, strnlen(msg->name, sizeof msg->name - 1));
      }
    }
  }

  // The listed file systems' statuses come from one batch of the
  // environment's, made under the list lock (a record the mount properties
  // wrote while this scan waited for the lock is never replaced by an older
  // one) and held until every listed name is taken.
  if (!names.empty()) {
    _FsListLk_Lock(m_pFsList, kSource, __LINE__);
    std::unique_ptr<ClntStatusBatch> statuses = env_.system->status_batch(names);
    char err[256] = "";
    int taken = 0;
    rc = FsListTakeEachListed(m_pFsList, names, &query_batch, statuses.get(), &taken, err,
                              sizeof err);
    if (rc != 0) {
      result = rc;
      message = QString::fromLocal8Bit(err);
    }
    statuses.reset();
    _FsListLk_Unlock(m_pFsList, kSource, __LINE__);
  }

  if (result == 0) {
    m_nErrorLevel = 3;
    m_tLastGoodScan = env_.clock->now();
    message = QStringLiteral("Scan found %1 file systems @ %2").arg(count).arg(TimeText());
  } else {
    int level = m_nErrorLevel.load();
    while (level < 10 && !m_nErrorLevel.compare_exchange_weak(level, level + 1)) {
    }
  }
  ShowScanStatus(message);

  // Sweep: unseen entries take their not-seen state from what the machine
  // holds now, from one batch made under the lock the sweep holds; the
  // vanished go.
  _FsListLk_Lock(m_pFsList, kSource, __LINE__);
  std::vector<std::string> unseen = FsListSweepNames(m_pFsList);
  std::unique_ptr<ClntStatusBatch> statuses;
  if (!unseen.empty()) statuses = env_.system->status_batch(unseen);
  FsListSweep(m_pFsList, &query_batch, statuses.get());
  statuses.reset();
  _FsListLk_Unlock(m_pFsList, kSource, __LINE__);

  if (sock >= 0) {
    std::lock_guard<std::mutex> lock(scan_socket_mu_);
    scan_socket_ = -1;
    ::close(sock);
  }
  QMetaObject::invokeMethod(this, [this] { OnCommand(ID_CMD_SCAN_DONE); }, Qt::QueuedConnection);
  m_bScanBusy = 0;
  return result;
}

void CDrvListDlg::OnScanDone() {
  uint32_t now = env_.clock->now();
  if (now - m_tTimerStart > 30 && now - m_tLastGoodScan.load() > 15 && !m_bProblemShown) {
    m_bProblemShown = true;
    StopRefreshTimer();
    Message(QStringLiteral("There appears to be a problem communicating with the FSMPM or Name "
                           "Servers.\n\n- Check Event Logs\n- Check Name Servers configuration\n"
                           "- Make sure Halcyra services are running"),
            QStringLiteral("Name Servers Error"), MB_OK | MB_ICONINFORMATION);
    StartRefreshTimer();
  }
  UpdateControls();
  JoinScanThread();
}
