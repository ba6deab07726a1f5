// File helpers of the configuration files: whole-file reads, temporary
// files, copies and folders. Private to the configuration library.
//
// Paths are the system's paths; each helper turns them into host paths
// (winsim::host_path) right at the file call. Failures are recorded in the
// context and returned as the system's error numbers (W_E*).
#pragma once

#include <string>

struct config_context;

// Whole-file reads that keep running short before giving up (code 11).
constexpr int CONFIG_READ_ATTEMPTS = 16;

// The system's temporary folder: TMPDIR when absolute, else "/tmp".
std::string config_temp_dir();
// The folder part of a path ("." when it has none).
std::string config_dir_of(const std::string& path);

// Reads the file whole into a malloc'ed, terminated text (*length bytes
// before the terminator, when given). 0, 11 when the file shrank while being
// read ("Config file %s changed while reading", info), the open, status or
// read failure, or 12.
int config_read_whole(config_context* ctx, const char* path, char** out, size_t* length);
// config_read_whole repeated while it reports 11, at most
// CONFIG_READ_ATTEMPTS times.
int config_read_stable(config_context* ctx, const char* path, char** out, size_t* length);

// Prefix of the temporaries in the system's temporary folder and in a file
// system's history folder, folders the library's own files live in.
extern const char* const CONFIG_TEMP_PREFIX;  // "cfg_"
// Prefix of the temporaries beside a file that replace it: the file's name
// and ".tmp" ("fs1.cfg.tmp"), so that they name the one file they are for,
// and sweeping them never touches another file of its folder.
std::string config_temp_prefix_of(const std::string& path);

// Creates a file named "<dir>/<prefix>XXXXXX" exclusively with the given
// permission bits and writes text whole (its bytes are flushed when it is
// put in place: config_commit, config_copy_file). 0 with *path set and *hold
// the descriptor that keeps the temporary held (common/sysutil/tempfiles.h)
// until config_drop_temp; or the failure (recorded), with no file left
// behind (or one no one holds, which the next writer sweeps).
int config_temp_file(config_context* ctx, const std::string& dir, const std::string& prefix,
                     const char* text, unsigned mode, std::string* path, int* hold);
// The same with length bytes of data (zero bytes included).
int config_temp_bytes(config_context* ctx, const std::string& dir, const std::string& prefix,
                      const char* data, size_t length, unsigned mode, std::string* path,
                      int* hold);
// An unnamed file in memory holding length bytes of data, positioned at its
// start: the descriptor (closing it is all that removes it, and a process
// killed while holding it leaves nothing), or -1 after recording the failure
// ("Unable to generate temporary file: %s", errno in *err as the system's
// error number).
int config_memory_file(config_context* ctx, const char* data, size_t length, int* err);
// Removes the temporary (when it is still there) and ends its hold; an
// empty path (a temporary renamed into place) only ends the hold.
void config_drop_temp(const std::string& path, int hold);
// Removes the temporaries of prefix in dir that a writer killed on its way
// left.
void config_sweep_temps(const std::string& dir, const std::string& prefix);
// Removes a file; a missing file is not an error.
void config_remove_file(const std::string& path);

// Copies source to destination byte for byte (its whole length, zero bytes
// included) with the permission bits; the copy's bytes and its folder entry
// are flushed to disk (common/sysutil/durable_write.h) before it returns 0. A
// destination created exclusively is written under a temporary name and
// linked in whole, so it never exists half-written; one truncated is written
// in place (it is itself a temporary). Nothing is left on a failure before
// the copy takes its name; a copy in place whose flush failed is reported
// as such. 0 or the failure (recorded).
int config_copy_file(config_context* ctx, const char* source, const char* destination,
                     bool exclusive, unsigned mode);
// Makes sure folder exists: 0, or the failure (22 when the path is not a
// folder). A folder made is flushed into its parent; with flush_entry the
// parent of one found in place is flushed as well (its making may have
// failed to flush before).
int config_ensure_dir(config_context* ctx, const std::string& folder, bool flush_entry = false);
// Puts the temporary from (its bytes open on hold) in place as to: flushes
// it, renames it over, flushes the folder (durable_commit). 0 or the system
// error number (not recorded); *renamed tells whether the name changed (also
// when the flush after the rename failed: the new file is then in place but
// not known to be on disk).
int config_commit(int hold, const std::string& from, const std::string& to, bool* renamed);
