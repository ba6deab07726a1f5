// The labeler's environment in the running program: Qt message boxes and
// modal dialogs, the desktop's help viewer, the disk library's scan, the
// drive-letter queries of winsim, the name server's disk-list request and a
// real clock; plus a winsim message-box sink that shows the libraries' own
// boxes through the prompter.
//
// These objects belong to main (or to a test) and live for the program. The
// prompter, dialogs and help run on the GUI thread; the clock sleeps on the
// calling thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include "labeler_env.h"
#include "winsim/msgbox.h"

class QtLabelPrompter : public LabelPrompter {
 public:
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override;
};

class QtLabelChildDialogs : public LabelChildDialogs {
 public:
  int run(QDialog* dialog) override;
};

// Opens pages with QDesktopServices (never through a shell).
class DesktopLabelHelpOpener : public LabelHelpOpener {
 public:
  int open(const std::string& system_path) override;
};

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

// winsim message boxes shown through a prompter, on the GUI thread.
class LabelMessageBoxSink : public winsim::MessageBoxSink {
 public:
  explicit LabelMessageBoxSink(LabelPrompter* prompter) : prompter_(prompter) {}
  int show(HWND owner, const char* caption, const char* text, UINT type) override;

 private:
  LabelPrompter* prompter_;
};
