// Whole lines of the disk library's text files; see textline.h.
#include "disks/textline.h"

TextLine read_text_line(std::FILE* f, size_t max, std::string* line) {
  line->clear();
  int c = std::getc(f);
  if (c == EOF) return TextLine::End;
  // A line past max is read to its end but not kept (it may be of any size).
  size_t length = 0;
  int last = 0;
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    if (line->size() <= max) line->push_back(static_cast<char>(c));
    ++length;
    last = c;
  }
  if (last == '\r') {
    --length;
    if (line->size() > length) line->pop_back();
  }
  return length > max ? TextLine::TooLong : TextLine::Line;
}
