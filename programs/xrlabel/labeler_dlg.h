// Dialog 107, the disk labeler's main dialog: lists every disk path of the
// host and writes a file-system label on the selected devices (one Make a
// Label dialog per device), removes it, or probes them with a read test.
// Labels, their formats and checks belong to the disk library; this dialog
// decides the order of calls, the values passed, the refusals and the
// messages.
//
// Created by the shell when the scan is done (registered below as the
// labeler mode's main dialog); owned by the hidden main window. It works on
// the shell's device table and label buffers on the GUI thread; the probe
// runs in dialog 109's thread. A Label or UnLabel run refuses to start while
// another one is in progress (both use the same label buffers).
#pragma once

#include <QDialog>

#include <cstdint>

class LabelerShell;
struct NewLabelRequest;
class ProbeDlg;
class QLabel;
class DeviceList;
class QPushButton;
struct label_buffers;

class LabelerDlg : public QDialog {
  Q_OBJECT

 public:
  LabelerDlg(LabelerShell& shell, QWidget* owner);
  ~LabelerDlg() override;

  // WM_INITDIALOG: title, place, the list filled.
  void init_dialog();

  DeviceList* list() const { return list_; }
  ProbeDlg* probe() const { return probe_; }

  // The commands (also reachable through the buttons "c<id>").
  void label_command();
  void unlabel_command();
  void probe_command();
  void help_command();
  void exit_command();

  // One device of a run: 0, 1028-1030 from dialog 106, -1 for the system
  // disk, or a library error.
  int label_one_device(int i, int* warnings);
  int unlabel_one_device(int i);
  // Copies device d's new label state to the other paths of its LUN and
  // rewrites their rows.
  void refresh_lun_rows(int d);

 protected:
  void reject() override { exit_command(); }

 private:
  enum class Run { Label, UnLabel };
  void run_command(Run what);
  void deselect(int row);
  // Opens device i for a change when it is still the disk its row lists;
  // otherwise false after the box that says why (*result set). what: the
  // command, "label" or "unlabel".
  bool open_for_change(int i, label_buffers* b, const char* what, int* result);
  // The text of a write whose outcome is not known: what the device reads as.
  QString may_have_changed_text(int i) const;
  // While device i is held for its change: the device that carries the
  // requested name now, though Make a Label let it pass (another labeler
  // gave it since the list was made), with *error saying so; its record
  // and listing take what it holds now. -1 when the name is free.
  int name_given_meanwhile(int i, const NewLabelRequest& request, QString* error);

  LabelerShell& shell_;
  DeviceList* list_ = nullptr;
  QPushButton* label_button_ = nullptr;
  QLabel* status_ = nullptr;
  ProbeDlg* probe_ = nullptr;
  // A Label or UnLabel run is in progress.
  bool busy_ = false;
  // Shared by every probe read of the program.
  uint64_t probe_offset_ = 0;
};

// The command-tag-queue depth given to every new label.
inline constexpr int LABELER_CTQ_DEPTH = 16;
