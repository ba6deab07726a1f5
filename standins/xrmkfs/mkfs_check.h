// What the stand-in file-system creation program checks and records.
//
// mkfs_run loads "<root>\config\<name>.cfg" through the labeler's
// configuration record (the run-time loader in its check mode), validates
// every part of it, insists on what a one-group file system needs (a
// stripe group holding both metadata and the journal, every node a disk of
// the file) and appends one line per call to "<root>\debug\xrmkfs.log":
//   "<name> <exit code> <text>"
// where the text is "made bs=<bytes> groups=<n> disks=<d1,d2,...>" or the
// reason of the failure. The log is the check a caller can read afterwards.
// What the caller gave is never written verbatim: a blank, a control
// character, a backslash or a byte above 0x7E in the name is written "\xNN",
// and control characters in the text too, so every call is one line of three
// fields. When the call cannot be recorded, the message says why as well as
// what the check found.
//
// Failure knob: a non-zero number in the environment variable XRMKFS_EXIT,
// else in the host-store setting "xrmkfs.exit", makes the run fail with that
// exit code after the call is recorded (nothing is checked).
//
// Not thread-safe: a load fills the process-wide run-time tables; the program
// is single-threaded.
#pragma once

#include <functional>
#include <string>

// Exit codes besides a forced one.
enum : int {
  MKFS_OK = 0,
  MKFS_USAGE = 1,        // not exactly one argument
  MKFS_NO_CONFIG = 2,    // the configuration file cannot be opened
  MKFS_BAD_CONFIG = 3,   // it does not load or does not validate
  MKFS_LOG_FAILED = 4,   // the call cannot be recorded (or the report written)
};

// Runs the creation for name: the exit code, with one line for the user in
// *message. When the file system is made, report_made (when given) tells
// the user with that line before the call is recorded; a report that could
// not be written makes the call a failure (MKFS_LOG_FAILED), recorded so.
int mkfs_run(const std::string& name, std::string* message,
             const std::function<bool(const std::string&)>& report_made = nullptr);

// The forced exit code of the failure knob, or 0.
int mkfs_forced_exit();

// A name as the log shows it (see above).
std::string mkfs_printable(const std::string& name);
