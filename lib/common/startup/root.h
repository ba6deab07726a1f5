// Installation root and brand strings.
//
// get_install_root finds the folder every program's own files live under
// (bin, config, debug, help, data) once per process; the text it returns is
// owned by the library and lives for the process. brand_load fills the six
// process-wide brand buffers below from their defaults and the brand file
// "<root>\config\oem\oem.inf"; callers read the buffers directly afterwards.
// The root is computed under a once-guard. brand_load may run in any thread
// while others read the buffers: loads are serialised by a lock, a buffer is
// written only when its text changes, and the loaded flag (an atomic) is set
// after the texts are in place.
// Brand texts are data: pass them as "%s" arguments, never as a format.
#pragma once

#include <cstddef>

// Size of each brand buffer and the largest limit a keyword row may carry.
constexpr int MAXBRANDLENGTH = 128;
constexpr int MAX_KEYWORD_VAL_LEN = 128;
// Limit (terminator included) of the four plain brand texts.
constexpr int BRAND_TEXT_LIMIT = 33;

// The installation root, never null; the library owns the text.
// XRFSROOT unchanged, else the registry value XrfsRoot of the product key,
// read whole whatever its length, with one trailing separator removed, else
// "C:\Program Files\Halcyra". An empty text names no folder and is passed
// over. A root relative to the current folder is fixed, when first found,
// to the folder it names then: the current folder prefixed.
const char* get_install_root();

// The product key under HKEY_LOCAL_MACHINE that holds XrfsRoot and the other
// product-wide values.
extern const char* const XRFS_PRODUCT_KEY;  // "Software\Bexa\Xerith File System\1"
// The root used when neither the environment nor the registry names one.
extern const char* const XRFS_DEFAULT_ROOT;  // "C:\Program Files\Halcyra"

// The brand buffers, terminated texts.
extern char BrandName[MAXBRANDLENGTH];
extern char BrandAbbrv[MAXBRANDLENGTH];
extern char BrandPrompt[MAXBRANDLENGTH];
extern char BrandCompanyAbbreviation[MAXBRANDLENGTH];
extern char BrandBitmap[MAXBRANDLENGTH];
extern char BrandIcon[MAXBRANDLENGTH];

// A setter of one keyword row: (index, value, buffer, limit).
typedef void (*brand_setter_t)(int index, const char* value, char* buffer, int limit);

// One row of the brand keyword table.
struct brand_keyword_t {
  const char* keyword;
  char* buffer;
  int limit;
  brand_setter_t setter;
};

// The keyword table in index order (BrandName .. BrandIcon), ended by a row
// with a null keyword.
extern brand_keyword_t brand_keywords[];
constexpr int BRAND_KEYWORD_COUNT = 6;

// Fills the brand buffers: defaults first, then the brand file's lines, each
// read whole. Returns at once once a brand file has been read; without the
// file (or with something else than a regular file in its place, which is
// never waited on) the defaults are set again on every call. A path that does
// not fit its buffer is never stored cut: the default icon is then empty.
// Lines refused (too long to read whole, a NUL byte, a file name that leaves
// the brand folder or a path too long) are reported with their number as
// warnings through the message hook.
void brand_load();

// Parses one brand-file line against a keyword table; calls the row's setter
// and returns its index, or -1 (no keyword, unknown keyword, no value, a
// path value the setter refuses).
int brand_parse_line(const char* line, brand_keyword_t* table);

// Copies value into buffer, terminated, keeping at most limit - 1 bytes; a
// longer value is cut at the start of the UTF-8 character that would be cut
// in two.
void brand_set_text(int index, const char* value, char* buffer, int limit);
// buffer = "<root>\config\oem\<value>" when value names a file in the brand
// folder (or below it: no drive, no leading separator, no empty or dot part)
// and the path fits in limit bytes; otherwise the buffer is kept as it is, as
// for an empty value.
void brand_set_oem_path(int index, const char* value, char* buffer, int limit);

#ifdef XRFS_TESTING
// Forget the cached root, and the loaded flag with the brand texts (empty, as
// at process start), so the next calls look again.
void install_root_reset_for_tests();
void brand_reset_for_tests();
#endif
