// Comparison of a new configuration with the file system's existing one.
//
// Before a new configuration replaces the existing file, config_compare
// parses and validates the new file into the caller's context (in the
// caller's mode), parses the existing file into a context of its own as the
// server loads it (CONFIG_MODE_SERVER) and reports what the change needs:
// warnings that name the maintenance (a new file system, updatefs, a new
// metadata dump) and errors that block the replacement (data migration
// switched off, fewer disks, a journal gone missing). Each stripe group is
// compared as the run-time loader lays it out: the disk at every Node index
// with its usable blocks, and the stripe breadth in blocks of that side's
// block size, so a disk swapped, moved, replaced or resized, or a breadth
// changed in blocks, is reported whatever the disk count and however the
// breadth is written; the journal is compared by the whole blocks the loader
// gives it. Every message goes into the new context; the old context is
// freed before returning.
//
// Locks: none; see cfglib/cfgfiles.h for the rule on concurrent use.
#pragma once

struct config_context;

// 0 when the replacement may go ahead; 1 when the new file has errors or its
// file-system name differs; -1 when the comparison recorded an error; or the
// failure of making the old context or opening the new file. A missing
// existing file, or one the server would refuse, does not block the new one.
int config_compare(config_context* new_ctx, int mode, const char* fs_name, const char* new_path);
// The same with the new file read through new_fd, an open descriptor of it
// (new_path only names it in messages); -1 opens new_path.
int config_compare_fd(config_context* new_ctx, int mode, const char* fs_name, const char* new_path,
                      int new_fd);
// 0, or -1 when a comparison recorded an error in new_ctx.
int config_compare_contexts(config_context* old_ctx, config_context* new_ctx);
