// What the simple-configuration wizard's Configure road does outside the
// labeler's shared environment: the client mount library's status, unmount
// and mount calls, and the start of the file-system creation program.
//
// LabelerEnv::wizard points to a WizardEnv; a null pointer, or a null member,
// means the real implementation (wizard_system_mounts, wizard_process_runner),
// so the program needs to install nothing. Tests put fakes in to reach the
// mount failures; the administration library, the FSM list and the
// configuration folder are always the real ones (tests run them against the
// stand-in cluster peer and their own installation root).
// Nothing here owns what it points to. Every call comes from the wizard
// dialog's (GUI) thread.
#pragma once

#include <string>

struct FsStatus;

// The client mount library as the wizard uses it (mountcfg/fsstatus.h,
// mountcfg/mount.h): the same arguments and results.
class WizardMounts {
 public:
  virtual ~WizardMounts() = default;
  // 0 and a new record (freed with status_free), or an error.
  virtual int status_query(const char* name, FsStatus** out) = 0;
  virtual void status_free(FsStatus** status) = 0;
  virtual int unmount(const char* name) = 0;
  virtual int mount_by_name(const char* name, char* text, int size) = 0;
};

// Starts a command line (Windows quoting rules, no shell) and waits for it.
class WizardRunner {
 public:
  virtual ~WizardRunner() = default;
  // 0 with *exit_code set when the program ran to its end; otherwise the
  // Windows error that kept it from starting or being waited for.
  virtual int run(const std::string& command_line, unsigned* exit_code) = 0;
};

struct WizardEnv {
  WizardMounts* mounts = nullptr;
  WizardRunner* runner = nullptr;
};

// The real implementations; they live for the process.
WizardMounts& wizard_system_mounts();
WizardRunner& wizard_process_runner();
