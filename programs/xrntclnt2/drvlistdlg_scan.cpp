// The main dialog's refresh: the timer, the configured file systems, the scan
// thread's walk of the name server's service list and its completion
// (command 1066); see drvlistdlg.h.
#include <unistd.h>

#include <QDateTime>
#include <QLineEdit>
#include <QMetaObject>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "clntcfg_ids.h"
#include "common/proto/pmap.h"
#include "drvlistdlg.h"
#include "mountcfg/errbox.h"
#include "winsim/status.h"
#include "winsim/msgbox.h"

namespace {

constexpr const char* kSource = "DrvListDlg";
constexpr int kRefreshMs = 3000;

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
  // A record that cannot be read is left out of the list and said, once:
  // the load repeats with every refresh.
  std::set<std::string> unreadable;
  for (uint32_t i = 0; i < configured->unreadable_count; ++i) {
    const FstabUnreadable& u = configured->unreadable[i];
    std::string key = std::string(u.subkey) + "\n" + std::to_string(u.status);
    if (!m_unreadableShown.count(key)) {
      if (u.fsname[0])
        ReportError(ERRBOX_STOP, u.status,
                    "Error loading mount information from registry.\n\nThe configuration of "
                    "'%s' (key '%s') cannot be read and is left out.",
                    u.fsname, u.subkey);
      else
        ReportError(ERRBOX_STOP, u.status,
                    "Error loading mount information from registry.\n\nThe configuration under "
                    "key '%s' cannot be read and is left out.",
                    u.subkey);
    }
    unreadable.insert(std::move(key));
  }
  m_unreadableShown = std::move(unreadable);
  std::string failed_name;
  rc = FsListTakeConfigured(m_pFsList, configured, &failed_name);
  VolListFree(&configured);
  if (rc != 0) ReportError(ERRBOX_STOP, rc, "Allocation error on FS=%s", failed_name.c_str());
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
      // Before each index: a closing dialog stops the walk; progress while
      // the verbosity counter asks for it.
      auto go_on = [](void* context) {
        auto* dlg = static_cast<CDrvListDlg*>(context);
        if (dlg->closing_) return false;
        if (dlg->m_nErrorLevel > 5)
          dlg->ShowScanStatus(dlg->TimeText() +
                              QStringLiteral(" Scanning Name Server for file systems..."));
        return true;
      };
      char err[256] = "";
      rc = FsListReadListed(sock, go_on, this, &names, err, sizeof err);
      count = static_cast<int>(names.size());
      if (rc != 0) {
        result = rc;
        message = QString::fromLocal8Bit(err);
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
