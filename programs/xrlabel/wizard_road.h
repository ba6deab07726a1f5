// The simple-configuration wizard's Configure road: from the names and
// choices of dialog 108 to a running file system of one stripe group on this
// host. In order: check for an existing configuration file, read the file
// system's status, unmount it when it is mounted here, stop any FSM of that
// name that runs elsewhere, write "<root>\config\<name>.cfg" (replaced
// atomically, so a failed write leaves the old file as it was), run
// "<root>/bin/xrmkfs <name>", enter the name in the FSM list with priority
// 0, start and activate the FSM here, mount the file system again when it was
// unmounted, and report completion. Each failing step shows its one message
// box and ends the road; what the earlier steps did stays done.
//
// Before any step the selected devices are checked: each must carry a label
// of this file system (volume type HYFS-VTOC or HYFS-EFI) whose name is one a
// disk of the configuration file can have (cfgrec_check_name); the labels
// become section headers and Node lines. A new configuration file is
// validated by the configuration library (as for a new file system) before it
// replaces anything; when the creation program then fails, what was there
// before this run is put back (the old file, or no file) and the error box
// says so.
//
// A SimpCfgRoad borrows the shell (device table, caption, installation root,
// environment), the dialog that owns its boxes and the dialog's device list;
// it keeps nothing between runs. It runs in the GUI thread and blocks it
// until the road ends (the creation program, the FSM start of up to 15 s, the
// activation and remount retries through the environment's clock).
//
// The administration library is initialised by the first FSM step of the
// process (a process-wide count, used from the GUI thread only); every FSM
// step opens and closes its own name-server connection to "localhost".
#pragma once

#include <QString>

#include <string>
#include <vector>

class LabelerShell;
class DeviceList;
class QWidget;
struct WizardEnv;
class WizardMounts;
class WizardRunner;

// Size of the texts of the FSM steps (longer texts are cut).
inline constexpr int WIZARD_FSM_TEXT_SIZE = 2048;

class SimpCfgRoad {
 public:
  SimpCfgRoad(LabelerShell& shell, QWidget* dialog, DeviceList* list);

  // The road for the selected rows (ascending device numbers) and the four
  // field texts; the name is already in lower case and not empty. Does
  // nothing without rows or devices.
  void configure(const std::vector<int>& rows, const std::string& name,
                 const std::string& block_size, const std::string& stripe_breadth,
                 const std::string& max_connections);

  // Writes the configuration file: 0, or an error number (the runtime's, 22
  // for a refused configuration folder state, block size or a text that does
  // not validate) after its box. Remembers what it replaced for put_back.
  int write_cfg(const std::string& name, const std::string& block_size,
                const std::string& stripe_breadth, const std::string& max_connections,
                const std::vector<int>& rows);
  // Undoes the last successful write_cfg of this road: the file it replaced
  // is written back (atomically, with its permission bits), or the file it
  // created is removed. The sentence that says which, or why it could not.
  std::string put_back();

  // Stops every FSM of that name registered at priority 0..9 on another host
  // and then the active one. 0, or non-zero with the message in *text.
  int stop_fsm(const std::string& name, std::string* text);
  // Starts the FSM here, waits up to 15 s for it, and activates it (up to 5
  // attempts 2000 ms apart). 0, or non-zero with the message in *text.
  int start_fsm(const std::string& name, std::string* text);

 private:
  // A box titled with the caption; owner null: no owner.
  int box(QWidget* owner, const QString& text, unsigned type);
  int error_box(QWidget* owner, const QString& text);
  // A box with its own title.
  int titled_box(const QString& caption, const QString& text, unsigned type);
  void sleep_ms(unsigned ms);
  WizardMounts& mounts();
  WizardRunner& runner();
  // HYAdmin_Init when the count finds it 0, then a name-server connection to
  // "localhost": the handle, or -1 with *text set.
  int admin_connect(char* err, int err_size, std::string* text);
  // True when every selected device can be written into the file; false
  // after the box of the first that cannot.
  bool check_devices(const std::vector<int>& rows);

  // What write_cfg replaced: nothing yet, a new file, or a file with this
  // text and these permission bits.
  enum class Installed { None, Created, Replaced };
  Installed installed_ = Installed::None;
  std::string installed_name_;
  std::string previous_text_;
  unsigned previous_mode_ = 0;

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
