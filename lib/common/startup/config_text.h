// Reading the installation's own text files (the port-range file, the brand
// file, the administrator-password file) line by line.
//
// A name held by something other than a regular file is refused at once: a
// FIFO or a device would hold the open, or the reads, until some other
// process acts, and a folder holds no lines. Every program reads these files
// at its start, so waiting on one would hang the program before its window
// opens.
//
// Lines are read whole: a line is never split into pieces that would then be
// taken for lines of their own (the tail of a long comment read as a
// directive). A line the reader cannot take whole, longer than
// CONFIG_TEXT_LINE_MAX or holding a NUL byte, is refused with its number and
// skipped up to its line end, so the caller can say which line it ignored.
// No state, no lock.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

// Opens the file at the system path for reading as text: the stream, or
// null with errno set (ENOENT for a missing file, EISDIR for a folder, EINVAL
// for a FIFO, device or socket, CONFIG_TEXT_UNREACHABLE for a path this host
// cannot reach). The caller closes the stream.
FILE* config_text_open(const std::string& system_path);

// errno of config_text_open for a path the host refuses to translate (a
// network share, ".." above a drive): the file may well be there, so it is
// not a missing one.
constexpr int CONFIG_TEXT_UNREACHABLE = EREMOTE;

// Why config_text_open refused, for messages.
const char* config_text_error(int err);

// Longest line taken, in bytes without its line end.
constexpr size_t CONFIG_TEXT_LINE_MAX = 4096;

// Results of config_text_line.
enum config_line_status : int {
  CONFIG_LINE_END = 0,        // no more lines
  CONFIG_LINE_OK = 1,         // *line holds the line
  CONFIG_LINE_TOO_LONG = -1,  // longer than CONFIG_TEXT_LINE_MAX: refused
  CONFIG_LINE_NUL = -2,       // holds a NUL byte: refused
  CONFIG_LINE_ERROR = -3,     // the read failed (errno set): no more lines
};

// Reads the next line of f: its bytes up to a line feed (or the end of the
// file), without the line feed and without one carriage return before it.
// *number counts the lines read, from 1; it names the line returned or
// refused. A refused line leaves *line empty.
config_line_status config_text_line(FILE* f, std::string* line, int* number);

// Why a line was refused, for messages: "is too long", "holds a NUL byte",
// "cannot be read".
const char* config_line_refusal(config_line_status status);

// Bytes of text kept when it must fit in max bytes: all of it when it fits;
// else max, moved back to the start of a UTF-8 character that max would cut
// in two (text that is not UTF-8 there is cut at max).
size_t config_text_cut(const char* text, size_t max);

// A text as a message quotes it: whole up to CONFIG_TEXT_EXCERPT_MAX bytes,
// else its first bytes (cut as config_text_cut does) and "...", so that a
// message naming a long value still fits its line and says it was shortened.
constexpr size_t CONFIG_TEXT_EXCERPT_MAX = 64;
std::string config_text_excerpt(const std::string& text);
