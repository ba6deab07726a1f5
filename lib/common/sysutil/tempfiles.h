// Temporary files that a writer makes beside the file it replaces.
//
// A writer holds an exclusive lock on its temporary from before the
// temporary has a name (temp_create) until the writer has renamed or removed
// it and closed it. A temporary that no one holds was left by a writer that
// ended first (killed, or the machine stopped), and the next writer of the
// same file removes it (temp_sweep) before it makes its own.
// Paths are host paths (winsim/paths.h). Nothing here keeps state.
#pragma once

#include <functional>
#include <string>

// Creates a temporary file in host_folder, open for reading and writing with
// the permission bits mode (less the umask), locked for its writer, under the
// first name that name_at(0), name_at(1), ... gives that is free (an empty
// name ends the candidates). Returns the descriptor with *name set (the
// lock ends when it is closed), or -1 with errno set (EEXIST when every
// candidate was taken).
int temp_create(const std::string& host_folder, const std::function<std::string(int)>& name_at,
                unsigned mode, std::string* name);

// Removes every file of host_folder whose name is_temp accepts and that no
// writer holds. Failures are ignored: a temporary that stays is removed by
// a later writer.
void temp_sweep(const std::string& host_folder, const std::function<bool(const char* name)>& is_temp);
