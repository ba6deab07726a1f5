// Brand strings: defaults, the brand file and its line parser.
#include "common/startup/root.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/startup/config_text.h"
#include "winsim/paths.h"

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
int g_brand_loaded;
// The root taken when the brand strings were loaded; used by the path setter.
const char* g_brand_root;

// Pieces of at most this many characters are read from the brand file.
constexpr int kBrandPieceLen = 255;

// "<root>\config\oem\<file>", whole.
std::string oem_path(const char* root, const char* file) {
  return std::string(root) + "\\config\\oem\\" + file;
}

// Stores a path into a brand buffer of limit bytes only when it fits whole:
// a path cut to the buffer would name another file. Returns whether it did.
bool store_path(const std::string& path, char* buffer, int limit) {
  if (path.size() >= static_cast<size_t>(limit)) return false;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

void set_defaults(const char* root) {
  brand_set_text(0, "Halcyra", BrandName, BRAND_TEXT_LIMIT);
  brand_set_text(1, "HYFS", BrandAbbrv, BRAND_TEXT_LIMIT);
  brand_set_text(2, "hyadmin", BrandPrompt, BRAND_TEXT_LIMIT);
  brand_set_text(3, "Orvell", BrandCompanyAbbreviation, BRAND_TEXT_LIMIT);
  BrandBitmap[0] = '\0';
  // Under a root too long for the buffer there is no default icon.
  if (!store_path(oem_path(root, "icon.ico"), BrandIcon, static_cast<int>(sizeof BrandIcon)))
    BrandIcon[0] = '\0';
}
}  // namespace

void brand_set_text(int index, const char* value, char* buffer, int limit) {
  if (limit <= 0) return;
  strncpy(buffer, value, static_cast<size_t>(limit));
  buffer[limit - 1] = '\0';
}

void brand_set_oem_path(int index, const char* value, char* buffer, int limit) {
  if (limit <= 0 || value[0] == '\0') return;
  const char* root = g_brand_root ? g_brand_root : get_install_root();
  // A path that does not fit leaves the buffer as it was, as an empty value does.
  store_path(oem_path(root, value), buffer, limit);
}

int brand_parse_line(const char* line, brand_keyword_t* table) {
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
  table[index].setter(index, value.c_str(), table[index].buffer, table[index].limit);
  return index;
}

void brand_load() {
  if (g_brand_loaded) return;
  const char* root = get_install_root();
  g_brand_root = root;
  set_defaults(root);

  // Only a regular file is a brand file: a FIFO or a device in its place is
  // not waited on, and is tried again at the next call, as a missing file is.
  FILE* f = config_text_open(winsim::host_path(oem_path(root, "oem.inf")));
  if (!f) return;
  char piece[kBrandPieceLen + 1];
  while (fgets(piece, sizeof piece, f)) brand_parse_line(piece, brand_keywords);
  fclose(f);
  g_brand_loaded = 1;
}

#ifdef XRFS_TESTING
void brand_reset_for_tests() {
  g_brand_loaded = 0;
  g_brand_root = nullptr;
  for (int i = 0; brand_keywords[i].keyword; ++i) brand_keywords[i].buffer[0] = '\0';
}
#endif
