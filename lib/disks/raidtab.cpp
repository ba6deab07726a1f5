// The RAID table: the built-in rows, the raid-strings file and the lookup
// that dispatches to the array handlers; see raidtab.h.
#include "disks/raidtab.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "common/base/log.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "disks/say.h"
#include "disks/scsi.h"
#include "disks/textline.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"

namespace {

using disks_detail::say;

// Holds the RAID table and its lookup: the built-in rows here, or rows read once from the
// raid-strings file, which g_active then points to. raid_lookup walks the active table in order
// and returns the type of the first row whose strings stand at their offsets of the inquiry text,
// so a specific row must come before a vendor-only row of the same vendor: "LSI" with "MegaRAID"
// gives RAID_JBOD before the plain "LSI" row gives RAID_LSI. check_for_special_handling triggers
// the single load, applies the no-failover and RDAC overrides and dispatches the looked-up type to
// its array handler.
const std::vector<raid_entry> kDefault = {
    {"DGC", 0, "", 0, RAID_CLARIION},
    {"ENGENIO", 0, "", 8, RAID_LSI},
    {"IBM", 0, "1722-600", 8, RAID_LSI},
    {"IBM", 0, "1742-900", 8, RAID_LSI},
    {"IBM", 0, "1814", 8, RAID_LSI},
    {"IBM", 0, "Universal Xport", 8, RAID_LSI},
    {"LSI", 0, "VirtualDisk", 8, RAID_JBOD},
    {"LSI", 0, "MegaRAID", 8, RAID_JBOD},
    {"LSI", 0, "ProFibre", 8, RAID_JBOD},
    {"LSI", 0, "Universal Xport", 8, RAID_LSI},
    {"LSI", 0, "", 0, RAID_LSI},
    {"SGI", 0, "TP9300", 8, RAID_LSI},
    {"SGI", 0, "TP9400", 8, RAID_LSI},
    {"SGI", 0, "TP9500", 8, RAID_LSI},
    {"SGI", 0, "TP9700", 8, RAID_LSI},
    {"SGI", 0, "IS500", 8, RAID_LSI},
    {"SGI", 0, "IS400", 8, RAID_LSI},
    {"SGI", 0, "IS300", 8, RAID_LSI},
    {"STK", 0, "FLEXLINE", 8, RAID_LSI},
    {"STK", 0, "OPENstorage", 8, RAID_LSI},
    {"STK", 0, "Universal Xport", 8, RAID_LSI},
    {"STK", 0, "BladeCtlr", 8, RAID_LSI},
    {"SEAGATE", 0, "", 8, RAID_SEAGATE},
    {"", 0, "", 0, RAID_JBOD},  // end row
};

// The table in force; the file's rows once it has been read.
std::vector<raid_entry> g_loaded;
// Points at kDefault until raid_strings_load runs; from then on always at g_loaded, even when
// g_loaded is empty.
const std::vector<raid_entry>* g_active = &kDefault;
// Cleared by check_for_special_handling after its first load, so the file is read at most once per
// process outside tests.
bool g_load_pending = true;

constexpr size_t kLineMax = 255;  // characters of a line

// Does `want` stand at `offset` of the inquiry text? Never reads past the text.
bool field_is(const char* inquiry, size_t inquiry_len, const std::string& want, int offset) {
  // The offset is checked before the subtraction, so inquiry_len - offset cannot wrap; for example
  // an offset of 8 in a 28-byte text leaves room for 20 bytes, enough for "TP9300".
  if (offset < 0 || static_cast<size_t>(offset) > inquiry_len ||
      want.size() > inquiry_len - static_cast<size_t>(offset))
    return false;
  return std::memcmp(inquiry + offset, want.data(), want.size()) == 0;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One line of the file; an error text, or null with the row filled.
const char* parse_line(const char* p, raid_entry* row) {
  while (blank(*p)) ++p;
  // Line format: two double-quoted strings, then a type name, such as "SGI" "TP9500" LSI; no
  // escaping, so a string cannot hold a quote.
  if (*p != '"') return "Missing initial \"";
  const char* s1 = ++p;
  while (*p && *p != '"') ++p;
  if (*p != '"') return "No terminating \"";
  row->string1.assign(s1, static_cast<size_t>(p - s1));
  ++p;
  while (blank(*p)) ++p;
  if (*p != '"') return "Missing \"";
  const char* s2 = ++p;
  while (*p && *p != '"') ++p;
  if (*p != '"') return "No terminating \"";
  row->string2.assign(s2, static_cast<size_t>(p - s2));
  ++p;
  while (blank(*p)) ++p;
  // An empty string2 ("") makes a vendor-only row; an empty string1 makes a row that ends lookups
  // at that point.
  if (!*p) return "Missing raid id string";
  // Compared over the name's own length: anything after it is ignored.
  for (int t = 0; t < RAID_TYPES; ++t) {
    const size_t n = std::strlen(raid_type_names[t]);
    // Case-insensitive prefix match, so "lsi" and "LSI2" both give RAID_LSI; file rows always get
    // offsets 0 and 8.
    if (strncasecmp(p, raid_type_names[t], n) == 0) {
      row->offset1 = 0;
      row->offset2 = 8;
      row->type = t;
      return nullptr;
    }
  }
  return "Unrecognized raid id string";
}

}  // namespace

const char* const raid_type_names[RAID_TYPES] = {"JBOD", "LSI", "Clariion", "Seagate", "Xyratex"};

const std::vector<raid_entry>& raid_default_table() { return kDefault; }
const std::vector<raid_entry>& raid_active_table() { return *g_active; }

int raid_lookup(const char* inquiry) {
  // At most 31 bytes of the inquiry text are compared, even when no terminator comes sooner.
  const size_t len = strnlen(inquiry, 31);
  for (const raid_entry& r : *g_active) {
    // A row with an empty string1 ends the search; a loaded table without such a row ends at its
    // last row.
    if (r.string1.empty()) break;
    if (!field_is(inquiry, len, r.string1, r.offset1)) continue;
    if (!r.string2.empty() && !field_is(inquiry, len, r.string2, r.offset2)) continue;
    return r.type;
  }
  return -1;
}

void raid_strings_load(int verbosity) {
  // A missing file leaves g_active on the default table, and the caller does not retry.
  const std::string path = std::string(get_install_root()) + "/" + "config/raid-strings";
  std::string host;
  // Only a regular file: a FIFO or a device put there would never answer.
  const int fd = winsim::host_path(path, &host) ? winsim::open_regular_file(host.c_str(), O_RDONLY)
                                                 : -1;
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  // The descriptor is closed here only when fdopen failed; otherwise fclose closes it.
  if (fd >= 0 && !f) ::close(fd);
  if (!f) {
    if (verbosity) {
      std::printf("Raid inquiry file %s not found,using default table\n\n", path.c_str());
      std::fflush(stdout);
    }
    return;
  }
  std::vector<raid_entry> rows;
  const char* error = nullptr;
  int line_no = 0;
  std::string line;
  // A line is taken whole or refused: read in pieces, each piece would be
  // taken as a line.
  for (TextLine got; !error && (got = read_text_line(f, kLineMax, &line)) != TextLine::End;) {
    // Every line is counted, comments and blank ones included, so the number reported matches the
    // file.
    ++line_no;
    if (got == TextLine::TooLong) {
      error = "Line longer than 255 characters";
      break;
    }
    // Empty lines, lines starting with '#' and lines starting with a carriage return are skipped.
    if (line.empty() || line[0] == '#' || line[0] == '\r') continue;
    raid_entry row{};
    error = parse_line(line.c_str(), &row);
    if (error) break;
    try {
      rows.push_back(std::move(row));
    } catch (const std::bad_alloc&) {
      error = "Out of memory";
    }
  }
  std::fclose(f);
  if (error) {
    lib_hooks.syslog_hook(SYSLOG_ERROR, "raid_string parse failed at line %d: %s", line_no, error);
    std::fprintf(stderr, "raid_string file %s parse failed at line %d: %s\n\n", path.c_str(),
                 line_no, error);
    std::fflush(stderr);
    // A parse error empties the table, and the table is still made active below, so every later
    // lookup returns -1.
    g_loaded.clear();
  } else {
    lib_hooks.syslog_hook(SYSLOG_INFO, "using %s for raid type information", path.c_str());
    if (verbosity) {
      std::printf("using %s for raid type information\n\n", path.c_str());
      std::fflush(stdout);
    }
    g_loaded = std::move(rows);
  }
  // Reached only after the file was opened, whether its rows were accepted or refused.
  g_active = &g_loaded;
}

void raid_strings_print() {
  std::printf(
      "# Raid inquiry string table\n"
      "# Controls intepretation of raid mode pages based on inquiry strings\n"
      "#\n# Allowed types:\n"
      "# LSI\t\tLSI (Engenio) Raid in AVT mode\n"
      "# Clariion\tClariion (EMC) Raid in Auto trespass mode\n"
      "# Seagate\tDual port Seagate JBODs\n"
      "# Xyratex\tXyratex Raid requiring special sector size handling\n"
      "# JBOD\t\tNo special handling (Real JBOD or RDAC driver)\n\n"
      "# String 1       String 2             Raid Type\n\n");
  // Prints the built-in rows, not the active ones, stopping before the end row.
  for (const raid_entry& r : kDefault) {
    if (r.string1.empty()) break;
    const std::string s1 = "\"" + r.string1 + "\"", s2 = "\"" + r.string2 + "\"";
    std::printf("  %-10s    %-18s    %s\n", s1.c_str(), s2.c_str(), raid_type_names[r.type]);
  }
  std::fflush(stdout);
}

void check_for_special_handling(HANDLE h, const char* name, const uint8_t* std_inquiry,
                                dvhinfo* d, int verbosity) {
  // On the first call the count shown is that of the default table, since the file is loaded just
  // below.
  say(verbosity, 4, "%s: Enter check_for_special_handling: inquiry <%s> name_count %d\n", name,
      d->inquiry, static_cast<int>(g_active->size()));
  if (g_load_pending) {
    raid_strings_load(verbosity);
    g_load_pending = false;
  }
  // The no-failover flag wins over everything, including RDAC detection; the raid table is still
  // loaded before it is checked.
  if (d->flags & DVH_NO_FAILOVER) {
    say(verbosity, 4, "%s: check_for_special_handling: override (NO_FAILOVER)\n", name);
    return;
  }
  if (rdac_driver_present(h, name, verbosity) == 1) {
    d->flags |= DVH_RDAC;
    say(verbosity, 4, "%s: check_for_special_handling: detected RDAC driver\n", name);
    return;
  }
  // Tracing only: lists rows up to and including the first match, or up to the end row.
  if (verbosity > 4) {
    for (const raid_entry& r : *g_active) {
      say(verbosity, 4, "%s: check_for_special_handling: n1 <%s> l1 %d n2 <%s> l2 %d\n", name,
          r.string1.c_str(), static_cast<int>(r.string1.size()), r.string2.c_str(),
          static_cast<int>(r.string2.size()));
      if (r.string1.empty()) break;
      const size_t len = strnlen(d->inquiry, sizeof d->inquiry - 1);
      if (field_is(d->inquiry, len, r.string1, r.offset1) &&
          (r.string2.empty() || field_is(d->inquiry, len, r.string2, r.offset2)))
        break;
    }
  }
  const int type = raid_lookup(d->inquiry);
  // -1 (no row matched) and RAID_JBOD both leave the record unchanged.
  switch (type) {
    case -1:
    case RAID_JBOD:
      break;
    case RAID_LSI:
      lsi_special_handling(h, name, std_inquiry, d, verbosity);
      break;
    case RAID_CLARIION:
      dgc_special_handling(h, name, std_inquiry, d, verbosity);
      break;
    case RAID_SEAGATE:
      seagate_special_handling(h, name, std_inquiry, d, verbosity);
      break;
    // RAID_XYRATEX has no case of its own and lands here, as does any other value.
    default:
      std::printf("%s: Unknown 'raid_type' value %d\n", name, type);
      std::fflush(stdout);
      break;
  }
}

#ifdef XRFS_TESTING
// The table is reset before the load flag, so the next check_for_special_handling reads the file
// again.
void raidtab_reset_for_tests() {
  g_loaded.clear();
  g_active = &kDefault;
  g_load_pending = true;
}
#endif
