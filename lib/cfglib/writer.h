// The configuration writer: a context back into the text language.
//
// config_text_generate builds the whole text in one growing buffer
// (config_text_buffer: 4096 bytes doubling at most 8 times, so at most
// 1048575 characters) and returns a malloc'ed copy the caller frees;
// config_text_write puts that text on an open descriptor. The writer uses the
// canonical keyword spellings, one statement per line, and leaves out what
// the context does not hold and the settings it never writes (EnforceACLs,
// FsCapacityThreshold, ForceStripeAlignment, token_365, token_372, fs_name,
// the withdrawn keywords, a disk's DeviceName). A name that would not scan
// back as a word (empty, a keyword, a number, other characters) is written
// as quoted text; a value that no token of the language can carry is refused.
// The text of a validated context parses (and validates) back into the same
// values, apart from the settings never written and the order of each stripe
// group's affinities: the list is kept newest first and written in that
// order, so reading the text back reverses it. config_written_equal says
// whether two contexts agree on everything the writer writes.
//
// Ownership: a text buffer belongs to its creator until
// config_text_buffer_free. Locks: none.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

struct config_context;

struct config_text_buffer {
  char* data = nullptr;          // always terminated
  size_t capacity = 0;           // bytes allocated
  size_t length = 0;             // characters in data
  size_t initial_capacity = 0;
  int growth_factor = 0;
  int max_growths = 0;
  int growths = 0;
  bool failed = false;           // an append could not be completed; later ones are ignored
};

constexpr size_t CONFIG_TEXT_INITIAL = 4096;
constexpr int CONFIG_TEXT_GROWTH = 2;
constexpr int CONFIG_TEXT_MAX_GROWTHS = 8;

// A buffer with a zeroed data area of initial bytes; null without memory.
config_text_buffer* config_text_buffer_new(size_t initial, int growth_factor, int max_growths);
void config_text_buffer_free(config_text_buffer* buf);
// Appends formatted text. 0; 1 when the buffer has already failed; 22 (no
// buffer), 27 (growth limit reached) or 12 (no memory), which also mark it
// failed.
int config_text_append(config_text_buffer* buf, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int config_text_vappend(config_text_buffer* buf, const char* format, va_list args);
// Bytes a copy of the text needs (length + 1).
size_t config_text_size(const config_text_buffer* buf);
// Copies the text into out (size bytes), cut to fit and terminated.
void config_text_copy(const config_text_buffer* buf, char* out, size_t size);
bool config_text_failed(const config_text_buffer* buf);

// The text of a context. 0 with *out a malloc'ed text; 12 ("Enable to
// allocate memory for config"), 7 ("Config file too large, output
// truncated") or 22 (a value that cannot be written; its message recorded).
int config_text_generate(char** out, config_context* ctx);
// Writes the text on fd: 0, the generator's failure, 1 when no text came
// back, -1 after a second short write ("Unable to write config file: short
// write"), or the error number of a failed write ("Unable to write config
// file: %s").
int config_text_write(int fd, config_context* ctx);

// True when a and b agree on every value the writer writes (values, whether
// set, and bytes-or-blocks for the sized settings; a group's affinities as a
// collection, whatever their order); otherwise false with the first
// difference described in *difference (when given).
bool config_written_equal(const config_context* a, const config_context* b,
                          std::string* difference);
