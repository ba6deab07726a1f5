// The labeler's environment in the running program: the shared Qt message
// boxes, modal dialogs and desktop help viewer (programs/qtcommon), the disk
// library's scan, the drive-letter queries of winsim, the name server's
// disk-list request and a real clock; plus the shared winsim message-box
// sink that shows the libraries' own boxes through the prompter.
//
// These objects belong to main (or to a test) and live for the program. The
// prompter, dialogs and help run on the GUI thread; the clock sleeps on the
// calling thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include "labeler_env.h"
#include "labeler_shell.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"

using QtLabelPrompter = xrqt::QtPrompter;
using QtLabelChildDialogs = xrqt::QtChildDialogs;

// The shared desktop opener (QDesktopServices, never a shell).
using DesktopLabelHelpOpener = xrqt::DesktopHelpOpener;

// The disk library's scan: the device-path file when it lists devices, else
// "PhysicalDrive0", 1, ... (which clears the filter driver's drive list),
// then the platform's extra step; verbosity 3 as the labeler asks.
class DiskLibrarySource : public LabelDiskSource {
 public:
  void scan(dvhinfo** table, int* count) override;
};

// Drive letters through winsim's volume and DOS-device tables; the disk
// number of a volume through the storage device-number request.
class WinsimDriveSource : public LabelDriveSource {
 public:
  std::string system_directory() override;
  std::string logical_drive_strings() override;
  bool query_dos_device(const std::string& drive, std::string* target) override;
  bool volume_disk_number(const std::string& drive, int* number) override;
};

// notify_disk_refresh (disk_refresh.h).
class PortMapperNameServer : public LabelNameServer {
 public:
  void request_disk_refresh() override;
};

class RealLabelClock : public LabelClock {
 public:
  void sleep_ms(unsigned ms) override;
};

// winsim message boxes shown through the prompter, on the GUI thread.
using LabelMessageBoxSink = xrqt::PrompterMessageBoxSink;

// The running program's whole environment, as main makes it: the shared Qt
// boxes (the libraries' boxes shown through the same prompter), dialogs and
// help viewer, the disk scan, the drive letters, the name server's disk
// list and a real clock, and the start steps. One per program; GUI thread.
struct LabelerProgram {
  QtLabelPrompter prompter;
  LabelMessageBoxSink sink{&prompter};
  winsim::ScopedMessageBoxSink boxes{&sink};
  QtLabelChildDialogs dialogs;
  DesktopLabelHelpOpener help;
  DiskLibrarySource disks;
  WinsimDriveSource drives;
  PortMapperNameServer name_server;
  RealLabelClock clock;

  // The shell's environment over these objects.
  LabelerEnv env();
  // The common library's full start.
  static LabelerStartHooks hooks();
};
