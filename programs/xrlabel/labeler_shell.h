// The labeler program's shell: what the disk labeler and the simple
// configuration wizard share. It runs the start-up checks, keeps the hidden
// main window and the process state (mode, caption, installation root, the
// device table with its label requests, the two label-buffer records, the
// drive-letter map, the counters), shows the scanning dialog that builds the
// device table, then creates the main dialog of the mode (registered by that
// dialog's own file, see LabelerDialogRegistrar) and, when the program ends in
// labeler mode, asks the name server to rescan its disks.
//
// One LabelerShell per program. It owns the device table, the requests, the
// label buffers and every window it creates (children of the hidden main
// window). All of it belongs to the GUI thread. The scan thread writes the
// table's label names and drive letters before the main dialog exists, and
// nothing reads the table until its completion has arrived; the probe thread
// works on copies of the records. Neither touches a widget. No locks.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/lunlock.h"
#include "labeler_env.h"

class QDialog;
class DeviceList;
class QWidget;

enum class LabelerMode { Labeler, Wizard };

// The command line that selects the wizard, exactly.
inline constexpr const char* LABELER_WIZARD_ARG = "_simpcfg_";
// The label text the scan shows for the disk holding the system directory.
// The text marks nothing: the system disk is the device whose system-disk
// flag the drive-letter map set (LabelerShell::system_disk), and no label
// is made with this text.
inline constexpr const char* LABELER_SYSTEM_DISK = "* SYSTEM DISK *";
// Selected rows read at most by the commands of the main dialogs.
inline constexpr int LABELER_MAX_SELECTION = 512;

// Private commands between the dialogs and their threads.
enum : int {
  LABELER_CMD_CLOSE_MAIN = 1003,  // dialog 103 -> main dialog: close
  LABELER_CMD_SCAN_DONE = 2000,   // scan thread -> dialog 103
  LABELER_CMD_PROBE_DONE = 2001,  // probe thread -> dialog 109
};

// One drive letter that maps to a disk.
struct DriveMapEntry {
  char drive[4];       // "X:"
  char target[252];    // the DOS device name the letter maps to
  int32_t disk_number;  // "PhysicalDrive%d"
  uint8_t system;      // 1 when the letter holds the Windows system directory
};

// The request the Make a Label dialog leaves for one device.
struct NewLabelRequest {
  uint32_t reserved[2];
  int64_t sectors;       // new size in sectors; 0: the library's default
  char name[256];        // new label name
};

// The start steps that tests replace.
struct LabelerStartHooks {
  // The common library's full start under a program name (libutil_init).
  std::function<int(const char*)> library_start;
  // A label-buffer record (label_buffers_alloc); null when memory runs out.
  std::function<label_buffers*()> alloc_label_buffers;
};

class LabelerShell;

// Creates the main dialog of a mode, owned by `owner` (the hidden main
// window), with its initialisation done (title, position, list filled); the
// shell shows it. Returns null when it cannot be made.
using LabelerDialogFactory = QDialog* (*)(LabelerShell& shell, QWidget* owner);

// Registers the main dialog factory of a mode (the last registration wins).
void labeler_register_main_dialog(LabelerMode mode, LabelerDialogFactory factory);
LabelerDialogFactory labeler_main_dialog_factory(LabelerMode mode);

// Put one of these at namespace scope in the file of a main dialog:
//   static LabelerDialogRegistrar reg(LabelerMode::Wizard, &make_wizard_dialog);
struct LabelerDialogRegistrar {
  LabelerDialogRegistrar(LabelerMode mode, LabelerDialogFactory factory) {
    labeler_register_main_dialog(mode, factory);
  }
};

// Bytes of the disks (a label, a device name) as the windows show them, at
// most max up to a NUL: control characters escaped ("\t", "\n", "\r", else
// "\xNN"), so that a label written by another tool shows on one line and in
// its own column; the rest as the locale decodes it. Display only: the
// bytes themselves are what proposals, comparisons and writes use.
QString display_text(const char* bytes, size_t max);
inline QString display_text(const std::string& bytes) {
  return display_text(bytes.c_str(), bytes.size());
}

// Result of read_selection.
enum class SelectionRead { Ok, TooMany, None };

// The label a device was listed with, as the label read at the scan (or
// the last write of this program) holds it: what the list, the Make a Label
// dialog and the wizard showed. A device is written only while its label
// still reads so.
struct ListedLabel {
  int voltype = 0;        // volume type
  std::string name;       // for a label of this system (7, 8): its name,
  int64_t size = 0;       // data size
  int32_t sector_size = 0;  // and sector size
  bool operator==(const ListedLabel& o) const {
    return voltype == o.voltype && name == o.name && size == o.size &&
           sector_size == o.sector_size;
  }
  // For messages: "label "NAME" (HYFS-EFI, N sectors)", or that the device
  // holds no label of this file system.
  QString text() const;
};

// What the label read in b holds, analysed on a copy of the open device d
// (whose expected name and unusable mark do not count).
ListedLabel listed_label_of(const dvhinfo& d, label_buffers* b);

// What open_listed_device found.
enum class DeviceCheck { Same, NotOpened, NotRead, InUse, OtherLun, LabelChanged };
struct DeviceChange {
  ListedLabel listed;  // what the row was listed with
  ListedLabel now;     // what the label reads as now
  dvhinfo found{};     // OtherLun: the record of the LUN the path leads to now
};

class LabelerShell : public QObject {
  Q_OBJECT

 public:
  LabelerShell(const LabelerEnv& env, const LabelerStartHooks& hooks);
  ~LabelerShell() override;
  LabelerShell(const LabelerShell&) = delete;
  LabelerShell& operator=(const LabelerShell&) = delete;

  // The entry's start-up (steps 1 to 8): true when the scanning dialog is up
  // and the message loop is to run; false with *exit_code set (1) when the
  // start failed after its message box.
  bool start(const std::string& command_line, int* exit_code);
  // After the message loop: in labeler mode the disk-list request to the
  // name server. Returns the quit code.
  int finish(int quit_code);

  // ---- process state ----
  LabelerMode mode() const { return mode_; }
  // Brand name, a blank and "Disk Labeler" or "Simple Configuration Setup";
  // title of every box and dialog of the program.
  const QString& caption() const { return caption_; }
  // "xrntlabel" or "xrntsimpcfg": also the base name of the help page.
  const std::string& class_name() const { return class_name_; }
  const std::string& install_root() const { return install_root_; }
  const LabelerEnv& env() const { return env_; }

  // The device table: row i of a device list is device i.
  dvhinfo* devices() { return devices_; }
  int device_count() const { return device_count_; }
  // The label request of device i (device_count() rows, zeroed at the scan).
  NewLabelRequest* requests() { return requests_.data(); }
  // The label device i was listed with (see ListedLabel).
  const ListedLabel& listed(int i) const { return listed_[static_cast<size_t>(i)]; }
  void set_listed(int i, const ListedLabel& l) { listed_[static_cast<size_t>(i)] = l; }
  // The listed device, other than device i and the paths known to lead to
  // its LUN, whose label of this system carries `name`; -1 when there is
  // none. A device known to be another LUN comes first; *unsure (may be
  // null) is set when the one returned may be a path of device i's LUN
  // after all: the identity of one of the two is not known.
  int label_name_holder(const std::string& name, int i, bool* unsure = nullptr) const;
  // Whether a device other than the paths of device i's LUN carries it.
  bool label_name_taken(const std::string& name, int i) const {
    return label_name_holder(name, i) >= 0;
  }
  // label_name_holder over what the disks hold now: each listed device
  // other than the paths of device i's LUN is opened again (as a copy of
  // its record) and its label read; one that cannot be read counts with
  // what it was listed with, one whose path now leads to device i's LUN
  // not at all. Called while device i is held for its change
  // (open_listed_device): every other label change of this host waits, so
  // a name another labeler gave meanwhile is seen here. *now receives what
  // the device returned holds now.
  int label_name_holder_now(const std::string& name, int i, bool* unsure, ListedLabel* now);
  // Device i's record and listing take the label read now (another program
  // changed it): the row then shows it once rewritten.
  void take_label_now(int i, const ListedLabel& now);

  // Opens device i again for a change and checks that it is still the disk
  // the list shows: the path leads to the LUN it was listed with (serial,
  // inquiry, capacity and sector size as the open finds them), and its label,
  // read into b, reads as it was listed. Same: the record holds the fresh
  // open (handle included). Otherwise nothing is open; the record keeps what
  // it was listed with, but for a label that changed, which the record and
  // the listing take (*change says what changed). NotOpened and NotRead carry
  // the library's result in *rc (NotRead also when the LUN cannot be held
  // for another reason); InUse: another process kept the LUN held for the
  // whole wait (lunlock.h), *rc EBUSY.
  // On Same the LUN, and with it every label change of this host, is held
  // from before its label is read (label_change_hold, lunlock.h) until
  // end_device_change, so that no other labeler changes it between this
  // check and the change made on it, and label_name_holder_now sees every
  // name given before.
  DeviceCheck open_listed_device(int i, label_buffers* b, DeviceChange* change, int* rc);
  // Ends the hold of the last open_listed_device that found the device Same.
  void end_device_change() { lun_hold_.release(); }
  // The text of a check that refused (InUse, OtherLun, LabelChanged); what: the
  // command the user may run again ("label", "unlabel", "use").
  QString device_changed_text(int i, DeviceCheck why, const DeviceChange& change,
                              const char* what) const;
  // That text in a box, owned by owner.
  void say_device_changed(QWidget* owner, int i, DeviceCheck why, const DeviceChange& change,
                          const char* what);

  // Whether device i holds the Windows system directory: set by the scan
  // from the drive-letter map (apply_drive_map) for every path of the LUN
  // the letter's disk is (the path the letter names whether or not it
  // answered at the scan), never from a label text.
  bool system_disk(int i) const {
    return i >= 0 && static_cast<size_t>(i) < system_disk_.size() && system_disk_[static_cast<size_t>(i)];
  }
  // 0: the record labels are read into and built in; 1: the work copy for
  // removing a label.
  label_buffers* label_buffer(int which) { return which == 0 ? buffers_[0] : buffers_[1]; }
  const std::vector<DriveMapEntry>& drive_map() const { return drive_map_; }

  // The number of the next proposed label name ("XrfsDisk%d"); the list
  // fill adds one per labelled device, each proposal takes one.
  int next_label_number() { return label_number_++; }
  int label_number() const { return label_number_; }
  // Dialogs whose creation failed.
  int start_errors() const { return start_errors_; }
  void count_start_error() { ++start_errors_; }

  // ---- windows ----
  QWidget* main_window() const { return main_window_; }
  QDialog* main_dialog() const { return main_dialog_; }
  QDialog* scan_dialog() const { return scan_dialog_; }
  QDialog* probe_dialog() const { return probe_dialog_; }
  void set_probe_dialog(QDialog* dialog) { probe_dialog_ = dialog; }
  // The main dialog's Exit: forgets the main dialog and destroys the hidden
  // window, which ends the program.
  void main_dialog_exit();
  // WM_DESTROY of the hidden window: the message loop is to end with code 0.
  void destroy_main_window();
  // True once the program was told to end (quit_requested was emitted).
  bool ended() const { return ended_; }

  // A box titled with the caption. owner null: no owner.
  int box(QWidget* owner, const QString& text, unsigned type);
  // The Help button of either mode: opens "<root>\help\<class name>.htm";
  // when that fails, "Unable to launch help" (no owner, error icon,
  // topmost), saying where the page is when the desktop has no program
  // for it.
  void open_help();

  // ---- device list ----
  // One list row of device i (tab-separated columns). blank_label: the
  // label and configured-sectors columns as four blanks each (the row of a
  // device just unlabelled).
  QString device_row(int i, bool blank_label = false) const;
  // Empties the list and adds one row per device in table order; each device
  // of volume type 7 or 8 adds one to the label number. The list's dialog
  // then grows to show every column.
  void fill_device_list(DeviceList* list);
  // Rewrites row i from device i in place (blank_label as for device_row).
  void rewrite_row(DeviceList* list, int i, bool blank_label = false);
  // Deletes row i and inserts it again from device i (unselected).
  void replace_row(DeviceList* list, int i);
  // Reads the selected rows in ascending order (at most
  // LABELER_MAX_SELECTION).
  static SelectionRead read_selection(DeviceList* list, std::vector<int>* rows);
  // Deselects / selects every row (the range 0 to 65535).
  static void clear_selection(DeviceList* list);
  static void select_all(DeviceList* list);

  // ---- scan steps (dialog 103) ----
  // Builds the drive-letter map; returns its row count.
  int build_drive_letter_map();
  // Builds the device table through the disk source and keeps every path
  // whose label reads. Returns the device count.
  int build_device_table();
  // The scan thread's work on the table: system-disk flag and label and
  // drive letters of device i from the map. A letter's disk is a LUN: a
  // device gets the letter (and the flag) when it is the path the letter
  // names or another path of that path's LUN. Writes device i only.
  void apply_drive_map(int i);
  // Called by the scanning dialog on command 2000: creates and shows the main
  // dialog of the mode, or ends the program when there are no devices.
  void scan_finished();
  // Called by the scanning dialog on Cancel (and after "no devices"): closes
  // the main dialog when there is one, else ends the program.
  void scan_cancelled();

 signals:
  // The hidden window was destroyed: the loop ends with this code.
  void quit_requested(int code);
  // Sent to the main dialog (command 1003 of dialog 103).
  void close_main_dialog();

 private:
  void free_table();
  // label_name_holder over the given identities and labels (count each).
  static int name_holder(const dvhinfo* ids, const ListedLabel* labels, int count,
                         const std::string& name, int i, bool* unsure);

  LabelerEnv env_;
  LabelerStartHooks hooks_;
  LabelerMode mode_ = LabelerMode::Labeler;
  QString caption_;
  std::string class_name_ = "xrntlabel";
  std::string install_root_;
  dvhinfo* devices_ = nullptr;
  int device_count_ = 0;
  std::vector<NewLabelRequest> requests_;
  std::vector<uint8_t> system_disk_;  // one per device: the map marked it
  std::vector<ListedLabel> listed_;   // one per device
  // The identity of every path the scan opened (those whose label could not
  // be read and the paths that drive letters name included): the drive map
  // finds a letter's LUN through it.
  struct ScannedPath {
    std::string devname, serial, inquiry;
  };
  std::vector<ScannedPath> scanned_;
  const ScannedPath* scanned(const char* devname) const;
  label_buffers* buffers_[2] = {nullptr, nullptr};
  label_change_hold lun_hold_;  // see open_listed_device
  std::vector<DriveMapEntry> drive_map_;
  int label_number_ = 0;
  int start_errors_ = 0;
  bool ended_ = false;
  QWidget* main_window_ = nullptr;
  QDialog* main_dialog_ = nullptr;
  QDialog* scan_dialog_ = nullptr;
  QDialog* probe_dialog_ = nullptr;
};

// The program's name for the common library and its help page.
inline constexpr const char* XRNTLABEL_PROGRAM = "xrntlabel";
