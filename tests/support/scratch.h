// A test process's private scratch folder: made under TMPDIR (/tmp when
// unset), so that what a killed binary leaves lies where its caller clears
// up, and removed when INT, TERM or HUP ends the process.
#pragma once

#include <string>

namespace xrfs_test {
// Makes "<TMPDIR>/<prefix>XXXXXX" and returns its path, or "" (said on
// stderr) when it cannot be made.
std::string make_scratch_folder(const char* prefix);
// From now on INT, TERM or HUP removes folder, then ends the process by the
// same signal. A signal the process was started with ignored stays ignored;
// a child forked without exec leaves the folder to this process. Nothing is
// installed when XRFS_KEEP_TEST_DIRS is set.
void remove_on_interruption(const std::string& folder);
}  // namespace xrfs_test
