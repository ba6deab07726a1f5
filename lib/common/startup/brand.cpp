// Brand strings: defaults, the brand file and its line parser.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/startup/config_text.h"
#include "common/startup/root.h"
#include "winsim/fork_hooks.h"

static_assert(MAX_KEYWORD_VAL_LEN <= MAXBRANDLENGTH, "brandcfg: MAX_KEYWORD_VAL_LEN <= MAXBRANDLENGTH");

char BrandName[MAXBRANDLENGTH];
char BrandAbbrv[MAXBRANDLENGTH];
char BrandPrompt[MAXBRANDLENGTH];
char BrandCompanyAbbreviation[MAXBRANDLENGTH];
char BrandBitmap[MAXBRANDLENGTH];
char BrandIcon[MAXBRANDLENGTH];

brand_keyword_t brand_keywords[] = {
    {"BrandName", BrandName, BRAND_TEXT_LIMIT, brand_set_text},
    {"BrandAbbrv", BrandAbbrv, BRAND_TEXT_LIMIT, brand_set_text},
    {"BrandPrompt", BrandPrompt, BRAND_TEXT_LIMIT, brand_set_text},
    {"BrandCompanyAbbreviation", BrandCompanyAbbreviation, BRAND_TEXT_LIMIT, brand_set_text},
    {"BrandBitmap", BrandBitmap, MAX_KEYWORD_VAL_LEN, brand_set_oem_path},
    {"BrandIcon", BrandIcon, MAX_KEYWORD_VAL_LEN, brand_set_oem_path},
    {nullptr, nullptr, 0, nullptr},
};

namespace {

// brand_load runs from any thread (HYAdmin_Init, the mount records'
// constructor) while others read the buffers: the lock lets one load at a
// time compute the texts, which are written only where they change, and the
// loaded flag is set after them.
std::mutex g_brand_lock;
std::atomic<int> g_brand_loaded{0};
// The root taken when the brand strings were loaded; used by the path setter.
std::atomic<const char*> g_brand_root{nullptr};

// A child forked during another thread's load makes the lock anew; strings
// not marked loaded are loaded again.
void fork_child() { new (&g_brand_lock) std::mutex; }

winsim::ForkChildHandler g_fork_handler(winsim::FORK_BRAND, fork_child);

// "<root>\config\oem\<file>", whole.
std::string oem_path(const char* root, const char* file) {
  return std::string(root) + "\\config\\oem\\" + file;
}

const char* brand_root() {
  const char* root = g_brand_root.load();
  return root ? root : get_install_root();
}

// Stores a path into a brand buffer of limit bytes only when it fits whole:
// a path cut to the buffer would name another file. Returns whether it did.
bool store_path(const std::string& path, char* buffer, int limit) {
  if (path.size() >= static_cast<size_t>(limit)) return false;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool separator(char c) { return c == '\\' || c == '/'; }

// A brand file names a file in the brand folder, or in a folder below it:
// a relative path whose parts are names. A drive, a leading separator, an
// empty part or one of dots (and blanks, which the system drops from the
// end of a name) would lead elsewhere.
bool oem_file_name_ok(const char* value) {
  if (value[0] == '\0' || separator(value[0]) || strchr(value, ':')) return false;
  const char* part = value;
  for (const char* p = value;; ++p) {
    if (*p != '\0' && !separator(*p)) continue;
    if (p == part) return false;
    bool only_dots = true;
    for (const char* q = part; q < p; ++q)
      if (*q != '.' && *q != ' ') only_dots = false;
    if (only_dots) return false;
    if (*p == '\0') return true;
    part = p + 1;
  }
}

// The six texts as one load computes them before they are published.
struct brand_texts {
  char text[BRAND_KEYWORD_COUNT][MAXBRANDLENGTH];
};

void set_defaults(brand_texts* t, const char* root) {
  brand_set_text(0, "Halcyra", t->text[0], BRAND_TEXT_LIMIT);
  brand_set_text(1, "HYFS", t->text[1], BRAND_TEXT_LIMIT);
  brand_set_text(2, "hyadmin", t->text[2], BRAND_TEXT_LIMIT);
  brand_set_text(3, "Orvell", t->text[3], BRAND_TEXT_LIMIT);
  t->text[4][0] = '\0';
  // Under a root too long for the buffer there is no default icon.
  if (!store_path(oem_path(root, "icon.ico"), t->text[5], MAXBRANDLENGTH)) t->text[5][0] = '\0';
}

// One line against a table: the row's index, or -1 with why (null when the
// line simply sets nothing: no keyword, an unknown one, no value).
int parse_line(const char* line, brand_keyword_t* table, const char** refusal) {
  *refusal = nullptr;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return -1;
  const char* kw = p;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  size_t kwlen = static_cast<size_t>(p - kw);
  int index = -1;
  for (int i = 0; table[i].keyword; ++i) {
    if (strlen(table[i].keyword) == kwlen && memcmp(table[i].keyword, kw, kwlen) == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) return -1;
  if (*p == '\0') return -1;
  ++p;  // the single separator that ended the keyword
  size_t vlen = strcspn(p, "\r\n");
  if (vlen == 0) return -1;
  std::string value(p, vlen);
  const brand_keyword_t& row = table[index];
  if (row.setter == brand_set_oem_path) {
    if (!oem_file_name_ok(value.c_str())) {
      *refusal = "is not a file name in the brand folder";
      return -1;
    }
    if (oem_path(brand_root(), value.c_str()).size() >= static_cast<size_t>(row.limit)) {
      *refusal = "makes a path too long for its buffer";
      return -1;
    }
  }
  row.setter(index, value.c_str(), row.buffer, row.limit);
  return index;
}

// The brand file's lines applied to t; false when there is no brand file.
// Lines that set nothing for a reason are described in notes.
bool read_brand_file(const char* root, brand_texts* t, std::vector<std::string>* notes) {
  // Only a regular file is a brand file: a FIFO or a device in its place is
  // not waited on, and is tried again at the next call, as a missing file is.
  FILE* f = config_text_open(oem_path(root, "oem.inf"));
  if (!f) return false;
  brand_keyword_t table[BRAND_KEYWORD_COUNT + 1];
  for (int i = 0; i <= BRAND_KEYWORD_COUNT; ++i) {
    table[i] = brand_keywords[i];
    if (table[i].keyword) table[i].buffer = t->text[i];
  }
  std::string line;
  int number = 0;
  for (;;) {
    const config_line_status got = config_text_line(f, &line, &number);
    if (got == CONFIG_LINE_END) break;
    if (got != CONFIG_LINE_OK) {
      // A line that cannot be read whole sets nothing: a piece of it could
      // read as a keyword line of its own.
      notes->push_back("oem.inf: Line " + std::to_string(number) + " " + config_line_refusal(got) +
                       " - ignored.\n");
      if (got == CONFIG_LINE_ERROR) break;
      continue;
    }
    const char* refusal = nullptr;
    if (parse_line(line.c_str(), table, &refusal) < 0 && refusal)
      notes->push_back("oem.inf: The value on line " + std::to_string(number) + " " + refusal +
                       " - ignored.\n");
  }
  fclose(f);
  return true;
}

}  // namespace

void brand_set_text(int, const char* value, char* buffer, int limit) {
  if (limit <= 0) return;
  const size_t keep = config_text_cut(value, static_cast<size_t>(limit) - 1);
  memcpy(buffer, value, keep);
  memset(buffer + keep, 0, static_cast<size_t>(limit) - keep);
}

void brand_set_oem_path(int, const char* value, char* buffer, int limit) {
  if (limit <= 0 || !oem_file_name_ok(value)) return;
  // A path that does not fit leaves the buffer as it was, as an empty value does.
  store_path(oem_path(brand_root(), value), buffer, limit);
}

int brand_parse_line(const char* line, brand_keyword_t* table) {
  const char* refusal = nullptr;
  return parse_line(line, table, &refusal);
}

void brand_load() {
  if (g_brand_loaded.load(std::memory_order_acquire)) return;
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> lock(g_brand_lock);
    if (g_brand_loaded.load(std::memory_order_relaxed)) return;
    const char* root = get_install_root();
    g_brand_root.store(root);
    brand_texts t;
    set_defaults(&t, root);
    const bool loaded = read_brand_file(root, &t, &notes);
    // Each buffer is written only where its text changes: a call that finds
    // what is there already (the defaults again while there is no brand
    // file) writes nothing under the threads reading them.
    for (int i = 0; i < BRAND_KEYWORD_COUNT; ++i) {
      char* buffer = brand_keywords[i].buffer;
      if (strncmp(buffer, t.text[i], MAXBRANDLENGTH) != 0)
        memcpy(buffer, t.text[i], strlen(t.text[i]) + 1);
    }
    if (loaded) g_brand_loaded.store(1, std::memory_order_release);
  }
  for (const std::string& note : notes) xr_msg_text(MSG_WARNING, note.c_str());
}

#ifdef XRFS_TESTING
void brand_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_brand_lock);
  g_brand_loaded.store(0);
  g_brand_root.store(nullptr);
  for (int i = 0; brand_keywords[i].keyword; ++i) brand_keywords[i].buffer[0] = '\0';
}
#endif
