// Private to this library: mount-point folders on the host.
//
// Every folder a mount point names is reached through the mount-point mapper
// (winsim/mountpaths.h), never through the general path translation: paths
// here are mount points in their canonical form, and their host folders lie
// on the machine's drives only. Folders are made and removed one at a time
// (mkdir and rmdir, never recursively). Results are Windows errors.
#pragma once

#include <string>

// What a mount point names on the host: nothing, a folder, a file, or a
// symbolic link to a folder or to nothing (a junction, or a dead mount folder).
enum class MntEntry { missing, folder, file, link };

MntEntry mnt_folder_kind(const std::string& path, int* error);

// Lists a folder: 0 empty, 1 not empty, -1 it cannot be opened, -2 the
// listing failed; *error is set for -1 and -2.
int mnt_folder_list(const std::string& path, int* error);

// The error making a folder inside path would meet: 0 when path is a folder
// (links followed); else ERROR_PATH_NOT_FOUND for a way that leads nowhere (a
// dead link, a drive without its folder, a file), ERROR_CANT_RESOLVE_FILENAME
// for a link that loops, or the platform's error, as the mount would see it.
int mnt_folder_hold_error(const std::string& path);

// Makes one folder (its parent must exist): 0 or the error. A folder made
// is noted in the registry (MNTFOLDER_NOTE_KEY, by its canonical path) as
// this library's, once it is there.
int mnt_folder_make(const std::string& path);
// Removes one empty folder: 0 or the error. Its note goes first, so a
// folder whose removal was cut short is never taken for this library's.
int mnt_folder_remove(const std::string& path);
// Whether the folder (canonical) is one mnt_folder_make made and that has
// not been removed since: an unmount removes a mount folder only then, and
// leaves one that the user made.
bool mnt_folder_made(const std::string& path);
// Where the notes are: one value per folder made.
extern const char* const MNTFOLDER_NOTE_KEY;
// Removes a symbolic link that stands for a dead mount folder: 0 or the error.
int mnt_folder_unlink(const std::string& path);

// The folder that holds a canonical path; a drive root ("C:\") has none ("").
std::string mnt_folder_parent(const std::string& canonical);

// The deepest of a canonical path and its ancestors that exists on the host
// as a folder or a file (links are passed over); the drive root when none
// does.
std::string mnt_folder_deepest_existing(const std::string& canonical);

// Removes the folders of a canonical path below existed (the deepest one that
// existed before they were made), deepest first. Stops at the first that
// cannot be removed or where a volume is mounted now; never removes existed
// or anything above it. Each folder's test and removal are one step of the
// host's volume table, so a mount another process attaches there meanwhile
// keeps its folder.
void mnt_folder_remove_made(const std::string& canonical, const std::string& existed);

#ifdef XRFS_TESTING
// Called by mnt_folder_remove_made between a folder's test and its removal
// (null: none), so a test can attach a volume there from another thread.
void mnt_folder_remove_hook_for_tests(void (*hook)(const std::string& folder));
#endif

// Notes in the log that a mount point on no drive was left alone by action.
void mnt_folder_log_off_drive(const char* action, const char* mount_point);
