// A test process's private scratch folder: made under TMPDIR (/tmp when
// unset), so that what a killed binary leaves lies where its caller clears
// up, and removed when INT, TERM or HUP ends the process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace xrfs_test {
// Makes "<TMPDIR>/<prefix>XXXXXX" and returns its path, or "" (said on
// stderr) when it cannot be made.
std::string make_scratch_folder(const char* prefix);
// Where a test keeps scratch that many synced writes make slow on a disk:
// /dev/shm where it is writable, else this process's folder. A run's
// supervisor gives the run a /dev/shm of its own, freed when the run ends.
// (Inline: only a binary with the test main has base_dir().)
inline std::string memory_base() {
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return base_dir();
}
// From now on INT, TERM or HUP removes folder, then ends the process by the
// same signal. A signal the process was started with ignored stays ignored;
// a child forked without exec leaves the folder to this process. Nothing is
// installed when XRFS_KEEP_TEST_DIRS is set.
void remove_on_interruption(const std::string& folder);
}  // namespace xrfs_test
