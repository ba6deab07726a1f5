// What the labeler's and the wizard's windows do outside themselves, behind
// small interfaces: message boxes (a prompter), modal child dialogs, opening
// help pages, the disk scan, the drive-letter queries, the exit-time request
// to the name server and the time source for waits.
//
// The program installs the real implementations (qt_env.h); tests install
// fakes that record what was asked and answer from a script. Nothing here
// owns what LabelerEnv points to; the objects must outlive the shell and its
// dialogs. Prompter, child dialogs and help are called from the GUI thread
// only; the disk scan and the drive queries run on the GUI thread; the clock
// may be called from any thread (the probe thread sleeps through it).
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "disks/dvhinfo.h"
#include "programs/qtcommon/env.h"

// Message boxes (owner null: a box without owner) and modal child dialogs
// (the Make a Label dialog; a result below 1 means it could not be shown):
// the window programs' shared interfaces.
using LabelPrompter = xrqt::Prompter;
using LabelChildDialogs = xrqt::ChildDialogs;

// Opens a help page with the desktop's viewer: the window programs' shared
// interface, answering with the shell's codes (above 32 on success).
using LabelHelpOpener = xrqt::HelpOpener;

// The host's disk paths, as the disk library finds them.
class LabelDiskSource {
 public:
  virtual ~LabelDiskSource() = default;
  // Appends one dvhinfo record per path to *table (grown with realloc, owned
  // by the caller, who frees it) and counts them in *count; each record
  // holds the open handle of its path.
  virtual void scan(dvhinfo** table, int* count) = 0;
};

// The drive letters and their devices, as the labeler asks the system.
class LabelDriveSource {
 public:
  virtual ~LabelDriveSource() = default;
  // The Windows system directory ("C:\WINDOWS\system32"), empty when unknown.
  virtual std::string system_directory() = 0;
  // The roots of the logical drives ("C:\", "E:\", ...), in letter order.
  virtual std::string logical_drive_strings() = 0;
  // The DOS device name that a drive ("E:") maps to; false when none.
  virtual bool query_dos_device(const std::string& drive, std::string* target) = 0;
  // The disk number of the volume on a drive ("E:"), through the storage
  // device-number request on "\\.\E:"; false when it cannot be had.
  virtual bool volume_disk_number(const std::string& drive, int* number) = 0;
};

// The disk-list request with the refresh flag that the labeler sends to its
// name server when it ends; nothing is reported.
class LabelNameServer {
 public:
  virtual ~LabelNameServer() = default;
  virtual void request_disk_refresh() = 0;
};

// Waits. Real programs sleep; tests count and return at once.
class LabelClock {
 public:
  virtual ~LabelClock() = default;
  virtual void sleep_ms(unsigned ms) = 0;
};

// The wizard's own interfaces (mounts, the creation program), declared with
// the wizard; null in the program, where the wizard uses its real ones.
struct WizardEnv;

// The program's environment.
struct LabelerEnv {
  LabelPrompter* prompter = nullptr;
  LabelChildDialogs* dialogs = nullptr;
  LabelHelpOpener* help = nullptr;
  LabelDiskSource* disks = nullptr;
  LabelDriveSource* drives = nullptr;
  LabelNameServer* name_server = nullptr;
  LabelClock* clock = nullptr;
  WizardEnv* wizard = nullptr;
};
