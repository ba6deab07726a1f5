// Whole lines of the disk library's text files (the device-path file and
// the RAID table). A line longer than its file allows is reported as such,
// never read in pieces: a piece would be taken as a line of its own, and a
// name cut at the piece's end would name another device. No state.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

enum class TextLine {
  End,      // no more lines
  Line,     // *line holds the line
  TooLong,  // the line holds more than `max` characters; it was read to its end
};

// Reads the next line of f into *line without its line feed and a carriage
// return before it; `max` counts the characters that remain. NUL bytes stay
// in the line. A line that is too long is not kept (*line holds its start).
TextLine read_text_line(std::FILE* f, size_t max, std::string* line);
