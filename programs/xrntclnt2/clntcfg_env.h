// What the client configuration program's dialogs do outside themselves,
// behind small interfaces: message boxes (a prompter), modal child dialogs,
// opening the help page, the refresh timer and the clock, the per-user window
// state, and the mount library's calls that change the host (mount, unmount,
// the mount store, the file-system services).
//
// The program installs the Qt and library implementations (qt_env.h); tests
// install fakes that record what was asked and answer from a script. No
// dialog owns what ClntCfgEnv points to; the objects must outlive every
// dialog that uses them. All calls come from the GUI thread, except
// ClntClock::now and the ClntSystem status queries, which the scan thread may
// call too (implementations must allow that).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mountcfg/fsstatus.h"
#include "mountcfg/mntargs.h"
#include "programs/qtcommon/env.h"

// Captions of the program's message boxes.
inline const char* const kClntCaption = "Client Configuration";
inline const char* const kClntSetupCaption = "Halcyra Setup";  // the name-server dialog's boxes
inline const char* const kClntLibraryCaption = "Halcyra";       // ReportError's boxes

// Message boxes, modal child dialogs (name servers, global options, the
// mount properties sheet, About) and the help page: the window programs'
// shared interfaces. The help opener answers with the shell's codes (above
// 32 on success; 2 file not found, 3 path not found, 31 no application).
using ClntPrompter = xrqt::Prompter;
using ClntChildDialogs = xrqt::ChildDialogs;
using ClntHelpOpener = xrqt::HelpOpener;

// Seconds since 1970, held in 32 bits as the system compares them (unsigned
// differences). Callable from any thread.
class ClntClock {
 public:
  virtual ~ClntClock() = default;
  virtual uint32_t now() = 0;
};

// The main dialog's periodic refresh timer (the system's timer 42). One
// object per dialog; it emits timeout() on the GUI thread every period while
// started.
class ClntTimer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~ClntTimer() override = default;

  // (Re)starts the timer with the period in milliseconds.
  virtual void start(int period_ms) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;

 signals:
  void timeout();
};

// The per-user window state (HKEY_CURRENT_USER "Orvell\Halcyra\ClientCfg").
// Results are registry statuses: 0, 2 when the value is absent.
class ClntStateStore {
 public:
  virtual ~ClntStateStore() = default;
  virtual int read_string(const char* value, std::string* out, size_t max_size) = 0;
  virtual int write_string(const char* value, const std::string& text) = 0;
  // Reads exactly size bytes (a value of another size fails).
  virtual int read_binary(const char* value, void* data, size_t size) = 0;
  virtual int write_binary(const char* value, const void* data, size_t size) = 0;
};

// The status records of many file systems, built at once for one pass of
// the scan (its walk or its sweep) and used by that pass's thread only.
class ClntStatusBatch {
 public:
  virtual ~ClntStatusBatch() = default;
  // As the system's status_query(fsname, out), for one of the names the
  // batch was made for.
  virtual int query(const char* fsname, FsStatus** out) = 0;
};

// The mount library's calls that act on the host. The defaults call the
// library (clntcfg_env.cpp); tests override the ones whose outcome they need
// to force (a volume in use, a failing service stop, ...).
class ClntSystem {
 public:
  virtual ~ClntSystem() = default;
  // FsUnmount: 0, 12 (not this file system's volume), 170 (in use), ...
  virtual int unmount(const char* fsname);
  // FsMountByName: 0, or a status with text set.
  virtual int mount_by_name(const char* fsname, char* text, int size);
  // FsStatusQuery (any thread): 0 with a new record, or 12.
  virtual int status_query(const char* fsname, FsStatus** out);
  // The status records of the named file systems (any thread), each what
  // status_query gives for its name. ClntSystem's own builds them from one
  // walk of the mount store and one enumeration of the volumes; a derived
  // class that does not replace this asks its status_query per name, so a
  // status_query it replaced is what the scan gets.
  virtual std::unique_ptr<ClntStatusBatch> status_batch(const std::vector<std::string>& names);
  // VolListLoadConfigured.
  virtual int load_configured(VolList** out);
  // FstabReplaceMntArgs / FstabDeleteUnchanged: the change is made only
  // while the store still holds the record it was based on (expected; null
  // for a file system without one), else FSTAB_STATUS_CHANGED.
  virtual int fstab_replace(const MntArgs* expected, MntArgs* record, const uint64_t* mask);
  virtual int fstab_delete(const MntArgs* expected);
  // HyfsWinSvcStopAll (flags: 1 stop, 2 disable, 4 delete, 8 unmount and
  // shut the drivers down) / HyfsWinSvcStartAll.
  virtual int services_stop(int flags, char* text, int size);
  virtual int services_start(char* text, int size);

 protected:
  // The library's batch: one walk of the mount store, one enumeration of
  // the volumes (FsStatusBatch).
  static std::unique_ptr<ClntStatusBatch> library_status_batch(
      const std::vector<std::string>& names);
  // status_query per name.
  std::unique_ptr<ClntStatusBatch> per_name_status_batch();
};

// The dialogs' environment. Every pointer must be set.
struct ClntCfgEnv {
  ClntPrompter* prompter = nullptr;
  ClntChildDialogs* dialogs = nullptr;
  ClntHelpOpener* help = nullptr;
  ClntClock* clock = nullptr;
  ClntTimer* timer = nullptr;
  ClntStateStore* state = nullptr;
  ClntSystem* system = nullptr;
};

// The box of a window's change that found the file system's mount record
// changed by another program since the window read it
// (FSTAB_STATUS_CHANGED): "The mount configuration of '<fsname>' was changed
// by another program <when>." and what was not done (caption "Client
// Configuration", stop icon).
void clntcfg_report_changed(const ClntCfgEnv& env, QWidget* owner, const char* fsname,
                            const char* when, const char* outcome);

// The help page's system path: "<root>\help\CliCfgMainPage.htm" (no second
// separator when the root already ends with one, "\" or "/"). Messages show
// it in the backslash form.
std::string clntcfg_help_path();
// Opens the help page as the main dialog's Help Index and the property
// sheet's Help do: a missing page shows "Help files have not been
// installed..." (caption "Client Configuration Help"), another failure is
// reported through ReportError: with the shell's code, or, when the desktop
// has no program for the page, with that and where the page is.
void clntcfg_open_help(const ClntCfgEnv& env, QWidget* owner);
