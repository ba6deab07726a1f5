// Parsing a configuration text into a context.
//
// The text language: Globals keyword statements, then [DiskType], [Disk] and
// [StripeGroup] sections with their statements. Each parse keeps its scanner
// and parser state in an object of its own, so parses of different contexts
// are independent and freeing a context touches no parse. Syntax errors and
// refused values are recorded in the context (config_msg) and never stop a
// parse; the outcome is the context's error_count. A character that starts no
// token goes to the syslog hook at level 3 and is skipped.
//
// Locks: none. The administration library still serialises its configuration
// file operations with its own parser_lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct config_context;

// Depth limit of the parse stack; a text needing more records "line %d: yacc
// stack overflow" and stops (about 10000 statements).
constexpr int CONFIG_PARSE_STACK_MAX = 10000;
// Longest word, path or quoted text; a longer token is refused.
constexpr size_t CONFIG_TOKEN_MAX = 4095;

// Parses the text read from a duplicate of fd. 0, or 1 when the descriptor
// cannot be duplicated ("Unable to duplicate configuration file descriptor:
// %s"). A read failure is recorded as an error and ends the parse.
int config_parse_stream(int fd, config_context* ctx);
// Parses a text held in memory (length bytes; NUL is an ordinary bad byte).
int config_parse_buffer(config_context* ctx, const char* text, size_t length);

// Post-parse step: the withdrawn InodeExpandMin/Inc/Max settings become 0
// unless all three were given and are not one of the two old default sets.
int config_fix_inode_expand(int fd, config_context* ctx);
// True when the three settings as written (each value with its source unit)
// are one of those old default sets: 32K, 128K and 8M with suffixes, or 8,
// 32 and 2048 blocks.
bool config_inode_expand_old_default(int64_t min, int min_unit, int64_t inc, int inc_unit,
                                     int64_t max, int max_unit);
// Defaults of the Globals, then disk types, then stripe groups, for every slot
// that is not set. Returns 0.
int config_apply_defaults(config_context* ctx);

// Parses and validates one open configuration file: stores mode and path (when
// given) in the context, checks and stores the file-system name, detects the
// format and runs the handler's pre-parse, parse, post-parse and defaults
// steps, then config_validate. 0 when clean, 1 when an error was recorded (or
// the handler cannot parse), the detection or parse failure, 22 for an
// unusable file-system name or 38 for a path of 1024 characters or more.
int parse_config_fd(config_context* ctx, int mode, const char* fs_name, const char* path, int fd);
// Opens path read-only (config_open_file) and runs parse_config_fd; the open
// failure is recorded ("Unable to open %s: %s\n") and its error number
// returned.
int parse_config_file(config_context* ctx, int mode, const char* fs_name, const char* path);

// Opens the configuration file at a system path for reading (through the
// host path translation, then winsim::open_regular_file): a regular file
// only. Anything else under its name (a FIFO, a device, a socket, a folder)
// is refused at once, never waited on for a writer that may not come. The
// descriptor (close-on-exec), or -1 with errno set (EISDIR for a folder,
// winsim::NOT_A_REGULAR_FILE for the rest) and *why (when given) a text for
// messages ("not a regular file", or the system's text).
int config_open_file(const char* path, const char** why = nullptr);
