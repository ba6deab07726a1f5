// The simple-configuration wizard's Configure road: from the names and
// choices of dialog 108 to a running file system of one stripe group on this
// host. In order: check the selected devices and the number fields, check
// for an existing configuration file, read the file system's status, build
// and check the new configuration file, unmount the file system when it is
// mounted here, stop any FSM of that name, install the new
// "<root>\config\<name>.cfg" (replaced atomically), run
// "<root>/bin/xrmkfs <name>", enter the name in the FSM list with priority
// 0, start and activate the FSM here, mount the file system again when it was
// unmounted, and report completion. Each failing step shows its one message
// box and ends the road; what the earlier steps did stays done, and a box
// after the unmount or the stop says what was unmounted or stopped and has
// not been brought back.
//
// Every input is checked before anything is unmounted or stopped: the
// selected devices must carry a label of this file system (volume type
// HYFS-VTOC or HYFS-EFI) whose name is one a disk of the configuration file
// can have (cfgrec_check_name) and no other listed LUN carries (a clone the
// file could not tell from it); each number field must be a number as the
// configuration language writes it (wizard_number_field); the folder scan
// must find no broken and no mixed HA configurations; and the new text,
// written under a temporary name beside the old file and flushed, must
// validate as a new file system's configuration. A refusal there leaves a
// running file system as it was. When the creation program fails, what was
// there before this run is put back (the old file, or no file) and the
// error box says so.
//
// The road acts on what is there when it acts, not on what the scan or its
// question saw: each selected device is opened and read again, and must
// still be the LUN it was listed as with the label it was listed with (a
// name or size another labeler changed would otherwise be written into the
// file), and no other installed configuration may name one of its disks
// (its creation would overwrite that file system). These checks run once
// before anything is unmounted or stopped and once more right before the
// file is installed. From the preparation of the text to its install the
// road holds the configuration folder's change lock (cfglib/cfgfiles.h;
// let go before any box), so the file it judged, the other configurations
// it checked and the FSM it stops are those of the file it installs: another
// writer (a second wizard) waits, and one that came first is seen. From its
// last check of the devices to the end of the creation program the road
// holds their LUNs (disks/lunlock.h; let go before any box), so no labeler
// renames a disk the file names while the file is put in place and the file
// system is made on it. After a
// stop the road waits until the name server no longer lists the FSM active
// (up to 15 s), so the creation program never runs under a running FSM.
//
// A SimpCfgRoad borrows the shell (device table, caption, installation root,
// environment), the dialog that owns its boxes and the dialog's device list;
// it keeps nothing between runs (a prepared file not installed is removed
// when the road ends). It runs in the GUI thread and blocks it until the
// road ends (the creation program, the FSM start of up to 15 s, the
// activation and remount retries through the environment's clock).
//
// The administration library is initialised by the first FSM step of the
// process (a process-wide count, used from the GUI thread only); every FSM
// step opens and closes its own name-server connection to "localhost".
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LabelerShell;
class config_change_lock;
class lun_label_hold;
class DeviceList;
class QWidget;
struct WizardEnv;
class WizardMounts;
class WizardRunner;

// Size of the texts of the FSM steps (longer texts are cut).
inline constexpr int WIZARD_FSM_TEXT_SIZE = 2048;
// How long the road waits for a stopped FSM to leave the name server's list
// (the start's own wait), asking every WIZARD_STOP_POLL_MS.
inline constexpr int WIZARD_STOP_WAIT_SECONDS = 15;
inline constexpr unsigned WIZARD_STOP_POLL_MS = 500;

// The texts of dialog 108's fields as the road takes them: the name already
// in lower case and not empty.
struct WizardFields {
  std::string name;
  std::string block_size;
  std::string stripe_breadth;
  std::string max_connections;
};

class SimpCfgRoad {
 public:
  SimpCfgRoad(LabelerShell& shell, QWidget* dialog, DeviceList* list);
  ~SimpCfgRoad();
  SimpCfgRoad(const SimpCfgRoad&) = delete;
  SimpCfgRoad& operator=(const SimpCfgRoad&) = delete;

  // The road for the selected rows (ascending device numbers) and the four
  // field texts. Does nothing without rows or devices.
  void configure(const std::vector<int>& rows, const std::string& name,
                 const std::string& block_size, const std::string& stripe_breadth,
                 const std::string& max_connections);

  // True when every number field reads as a number (wizard_number_field);
  // false after the box that names the first field that does not.
  bool check_fields(const WizardFields& fields);

  // Writes the configuration file at once: the field checks, prepare_cfg
  // and install_cfg. 0, or an error number (the runtime's, or 22 for a
  // refused field, configuration folder state or text) after its box.
  // Remembers what it replaced for put_back.
  int write_cfg(const std::string& name, const std::string& block_size,
                const std::string& stripe_breadth, const std::string& max_connections,
                const std::vector<int>& rows);
  // Builds and checks the configuration text without touching the file in
  // place: the configuration folder (made when missing), the scan of the
  // files in it, the lines, and the text written under a temporary name
  // beside the file, flushed, and validated as a new file system's
  // configuration. 0, or an error number after its box (nothing prepared).
  // The fields must have passed check_fields.
  int prepare_cfg(const WizardFields& fields, const std::vector<int>& rows);
  // Under the configuration folder's change lock (lock_folder):
  // puts the prepared text in place of "<name>.cfg" (atomically) and keeps
  // what it replaced for put_back. 0, or the runtime's error number with
  // *text set to the message (not shown); the prepared text is gone either
  // way.
  int install_cfg(std::string* text);
  // Undoes the last successful install of this road: the file it replaced
  // is written back (atomically, with its permission bits), or the file it
  // created is removed, unless another program has replaced the installed
  // file since (it is then left as it is), all under the folder's change
  // lock (lock_folder). The sentence that says which, or why it could not.
  std::string put_back();

  // Stops every FSM of that name registered at priority 0..9 on another host
  // and then the active one. 0, or non-zero with the message in *text. What
  // it stopped is remembered for the boxes that follow.
  int stop_fsm(const std::string& name, std::string* text);
  // Starts the FSM here, waits up to 15 s for it, and activates it (up to 5
  // attempts 2000 ms apart). 0, or non-zero with the message in *text.
  int start_fsm(const std::string& name, std::string* text);

 private:
  // A box titled with the caption; owner null: no owner.
  int box(QWidget* owner, const QString& text, unsigned type);
  int error_box(QWidget* owner, const QString& text);
  // An error box owned by the dialog for a step that failed after the road
  // unmounted the file system or stopped an FSM: the text, then what was
  // unmounted or stopped and has not been brought back.
  void error_after_changes(const QString& text);
  // The sentences of error_after_changes; empty when nothing was changed.
  QString changes_not_undone() const;
  // A box with its own title.
  int titled_box(const QString& caption, const QString& text, unsigned type);
  void sleep_ms(unsigned ms);
  WizardMounts& mounts();
  WizardRunner& runner();
  // HYAdmin_Init when the count finds it 0, then a name-server connection to
  // "localhost": the handle, or -1 with *text set.
  int admin_connect(char* err, int err_size, std::string* text);
  // stop_fsm over a connection admin_connect opened (err its error text,
  // ADMIN_TEXT_SIZE bytes); the connection is closed before it returns.
  int stop_fsm_on(int handle, char* err, const std::string& name, std::string* text);
  // True when every selected device can be written into the file; false
  // after the box of the first that cannot.
  bool check_devices(const std::vector<int>& rows);
  // True when every selected device is still, through a fresh open, the
  // LUN it was listed as with the label it was listed with (the list then
  // shows what changed); false after the box (after_changes: with what was
  // unmounted or stopped). With after_changes (the last check) the LUNs of
  // the devices found so stay held until let_go_disks.
  bool devices_as_listed(const std::vector<int>& rows, bool after_changes);
  void let_go_disks();
  // True when no installed configuration other than the name's own names a
  // disk with the label of a selected device; false after the box that
  // names the file system.
  bool disks_free(const std::vector<int>& rows, const std::string& name);
  // Waits until the name server of the connection no longer lists an active
  // FSM of the name, up to WIZARD_STOP_WAIT_SECONDS. 0, or non-zero with the
  // message in *text.
  int wait_stopped(int handle, const std::string& name, std::string* text);
  // Takes the configuration folder's change lock (held until let go or a
  // box is shown). 0, or the runtime's error number after its box.
  int hold_folder();
  void let_go_folder();
  // The configuration folder's change lock for one step (install_cfg,
  // put_back): the road's hold while it has one, else taken into own. The
  // lock is not re-entrant (a second take by its holder would wait for
  // itself), so a step under the road's hold never takes it again. 0, or
  // the runtime's error number.
  int lock_folder(config_change_lock* own, const std::string& host_folder);
  // True when the FSM list can take the name as step 7 will add it: the
  // list reads, opens for writing and lists the name or can take its line
  // (nothing is written; a list not yet there is made by step 7). False
  // after the box that says why not.
  bool check_fsmlist(const std::string& name);
  // The box text of an FSM list that cannot take the name.
  static QString autostart_text(const std::string& name, const char* error);
  // Notes what holds the configuration file's name when the road judges it
  // (step 1: absent, or the file the administrator agreed to overwrite).
  void judge_file(const std::string& host_file);
  // Empty while the file is still what judge_file saw (or nothing was
  // judged), else the sentence that says what another program did.
  std::string changed_since_judged(const std::string& host_file) const;
  // Removes a prepared text that was not installed.
  void discard_prepared();
  // Ends the hold on the prepared temporary (common/sysutil/tempfiles.h).
  void release_prepared_hold();

  // The prepared text: its temporary file and the file it is for (host
  // paths); empty when nothing is prepared.
  std::string prepared_temp_;
  int prepared_hold_ = -1;  // the descriptor that holds prepared_temp_
  std::string prepared_file_;
  std::string prepared_folder_;
  std::string prepared_name_;
  bool prepared_made_folder_ = false;  // the preparation made prepared_folder_

  // What step 1 judged: nothing (the file is not judged), no file, or a
  // file with this identity (device, inode, size, change time): the file is
  // installed only over what was judged.
  enum class Judged { None, Absent, Present };
  Judged judged_ = Judged::None;
  uint64_t judged_dev_ = 0, judged_ino_ = 0;
  int64_t judged_size_ = 0, judged_ctime_ns_ = 0;

  // What install_cfg replaced: nothing yet, a new file, or a file with this
  // text and these permission bits.
  enum class Installed { None, Created, Replaced };
  Installed installed_ = Installed::None;
  std::string installed_name_;
  // The installed file (device and inode): put_back touches the file only
  // while it is still this one.
  uint64_t installed_dev_ = 0, installed_ino_ = 0;
  std::string previous_text_;
  unsigned previous_mode_ = 0;

  // The configuration folder's change lock, while the road holds it.
  std::unique_ptr<config_change_lock> folder_lock_;
  // The LUNs of the selected devices, from the last check to the end of the
  // creation program.
  std::vector<std::unique_ptr<lun_label_hold>> disk_holds_;

  // What this road changed that no later step has brought back: the name
  // unmounted here (empty when none), the FSMs stopped (one sentence each),
  // and whether an FSM of the name was started here since.
  std::string unmounted_;
  std::vector<std::string> stopped_;
  bool started_ = false;

  LabelerShell& shell_;
  QWidget* dialog_;
  DeviceList* list_;
};

// Moves an existing file aside to "<path>.000" .. "<path>.998", the first
// name not taken; the new name, or empty after its box (no owner).
std::string archive_file(LabelerShell& shell, const std::string& path);

#ifdef XRFS_TESTING
// Puts the administration library's initialisation count back to 0.
void wizard_reset_for_tests();
// The initialisation count: one per FSM step run so far.
int wizard_admin_init_count_for_tests();
#endif
