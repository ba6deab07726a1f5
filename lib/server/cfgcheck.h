// The check pass over every configuration file of the installation, and the
// per-file-system status marker that says an at-risk geometry was dealt with.
//
// check_all_configs loads each "<root>/config/<fs>.cfg" in check mode
// through the run-time loader (server/cfgtables.h) and judges it as having
// errors, an at-risk geometry (without the marker) or as good. It leaves the
// last judged file system as lib_settings.fs_name and the run-time tables of
// the last loaded file in place. The marker is the empty file
// "<root>/data/<fs>/fs_status_pa35_safe" of the current file-system name;
// a current name that is not a file-system name (config_fsname_valid) has
// no marker, so no file outside the file system's own folder is ever found,
// made or deleted as one. Paths are built whole, whatever the root's length.
//
// Ownership: the text handed out is allocated through the allocation hook;
// the caller frees it with XR_FREE (common/base/alloc.h). Locks: none; the pass
// runs in one thread, like the loader.
#pragma once

// 0 every configuration good (or none), 1 any has errors or the config
// folder cannot be opened or read to its end (a folder whose first read fails
// hands out no text, as one that cannot be opened), 2 none has errors but one
// has an at-risk geometry without its marker. text (may be null) receives the
// verdict lines and text_size the allocation's size; quiet drops the "is OK"
// lines.
int check_all_configs(char** text, unsigned* text_size, int quiet);

// The marker of lib_settings.fs_name: 0 when it exists, -1 when not.
int fs_status_safe_test();
// Creates the marker (empty, mode 0644); failures are ignored.
void fs_status_safe_create();
// Deletes the marker (attributes made normal first); failures are ignored.
void fs_status_safe_delete();

// The marker's file name.
extern const char* const FS_STATUS_SAFE_NAME;  // "fs_status_pa35_safe"
