// Translation of the system's paths into host paths.
//
// The system's code keeps its own path texts (backslashes, drive letters);
// every file call turns them into a host path here first:
//  - "X:\a\b" becomes <host folder>/drives/x/a/b;
//  - an absolute POSIX path ("/tmp/a\b") passes with "\" turned into "/";
//  - a relative path is taken relative to the current directory, "\" -> "/".
// ".." never climbs above the drive folder (or "/"): such a path is refused.
#pragma once

#include <string>
#include <string_view>

namespace winsim {

// The host folder: XRFS_HOST_DIR, else /var/lib/xrfs-host; a relative one is
// taken from the current folder when first asked for, and stays that folder
// whatever the current folder becomes (child processes get it so too, see
// winsim/process.h). Naming it creates nothing: the host store creates the
// folder when it opens its database.
const std::string& host_dir();

// Translates a system path. Returns false and sets the last error to
// ERROR_PATH_NOT_FOUND (".." above the volume) or ERROR_INVALID_NAME (empty,
// a drive letter that is not a letter) when the path is refused.
bool host_path(std::string_view system_path, std::string* out);

// Convenience form: the host path, or an empty string when refused.
std::string host_path(std::string_view system_path);

// The path in the system's own form, every "/" turned into "\", as messages
// show it: a root given as a host path ("/srv/xrfs") and the system's
// "\bin\syslog" then read as one path ("\srv\xrfs\bin\syslog").
std::string backslashed(std::string_view path);

#ifdef XRFS_TESTING
// Forgets the cached host folder so the next call reads XRFS_HOST_DIR again.
void host_dir_reset_for_tests();
#endif

}  // namespace winsim
