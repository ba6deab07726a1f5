// Configuration format handlers.
//
// A context holds a list of format handlers, each a name and a table of
// operations; detection picks the handler that reads a given file. The only
// handler is the text format "ASCII", which refuses a file whose first five
// bytes are "<?xml". The handler records live in their context (newest
// first); an operations table is static and shared.
//
// Locks: none; a context belongs to one caller at a time.
#pragma once

#include <cstddef>
#include <string>

struct config_context;

// Operations of a format; any slot may be null.
struct config_format_ops {
  // 1 when this format reads the file (path or null, descriptor or -1, the
  // first bytes of a text or null).
  int (*detect)(const char* path, int fd, const char* first_bytes);
  // The file system's configuration path; returns its length.
  int (*config_path)(const char* fs_name, char* buffer, size_t size);
  // A template text (malloc'ed); 0 when one was produced.
  int (*default_text)(char** out, config_context* ctx);
  // Name of a backup copy; returns its length.
  int (*backup_name)(const char* fs_name, char* buffer, size_t size);
  int (*apply_defaults)(config_context* ctx);
  int (*pre_parse)(int fd, config_context* ctx);
  int (*parse)(int fd, config_context* ctx);
  int (*post_parse)(int fd, config_context* ctx);
  int (*write)(int fd, config_context* ctx);
  int (*generate)(char** out, config_context* ctx);
  int (*convert)(char** out, const char* text, config_context* ctx);
  void* reserved;
};

constexpr size_t CONFIG_HANDLER_NAME_MAX = 63;

struct config_format_handler {
  std::string name;            // at most CONFIG_HANDLER_NAME_MAX characters
  const config_format_ops* ops = nullptr;
};

// The text format's operations table.
extern const config_format_ops config_ascii_ops;

// Pushes a handler at the front of the context's list. 0, or 12 without memory.
int config_register_handler(config_context* ctx, const char* name, const config_format_ops* ops);
// Asks each handler in order; with a descriptor it is put back at the start of
// the file before each question and at the end. 0 with ctx->handler set, or -1
// with "Config file format unknown".
int config_detect_format(config_context* ctx, const char* path, int fd, const char* first_bytes);
// Detect operation of the text format: 1 unless the first five bytes (from
// first_bytes without a descriptor, else read from fd) are "<?xml".
int config_detect_text(const char* path, int fd, const char* first_bytes);
// Config-path operation of the text format: "<root>/config/<fs>.cfg" into
// buffer (cut to fit); returns the full length, or -1 for an unusable
// file-system name (nothing written but the terminator).
int config_path_text(const char* fs_name, char* buffer, size_t size);
// Backup-name operation of the text format: "<fs>.cfg.YYYY-MM-DD_hh-mm-ss"
// in local time; returns the full length, or -1 as above.
int config_backup_name_text(const char* fs_name, char* buffer, size_t size);
