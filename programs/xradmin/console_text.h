// Texts of the console: its string table (list headings and sheet captions)
// and the formats its panes and pages show numbers in. Pure functions, no
// widgets; the size texts come from the library's HYAdmin_SizeStr through the
// AdminApi given.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

class AdminApi;

// String-table text by number ("" for a number the table does not hold).
QString load_string(int id);

// The display text of a name's bytes (at most size of them, to the first NUL),
// whatever their encoding. Only for showing: a name is kept as its bytes
// beside its display text and never read back from it.
QString display_name(const char* bytes, size_t size);
QString display_name(const std::string& bytes);
// The name a record's field holds, as its bytes: to the first NUL, or the
// whole field when the name fills it (it then has no terminator).
std::string field_name(const char* field, size_t size);

// String numbers of the first heading of each pane and of the sheet captions.
enum {
  IDS_SG_HEADINGS = 41002,
  IDS_FSM_HEADINGS = 41011,
  IDS_FS_SHEET = 41015,
  IDS_QUOTA_HEADINGS = 41017,
  IDS_QOS_HEADINGS = 41028,
  IDS_CLIENT_HEADINGS = 41034,
  IDS_FSNAME_HEADINGS = 41039,
  IDS_SG_SHEET = 41043,
  IDS_QUOTA_SHEET = 41044,
};

// part x 100 / whole (a whole of 0 counts as 1), whole per cent, computed
// without wrapping; INT64_MAX for a result beyond it.
int64_t percent_of(uint64_t part, uint64_t whole);
// 100 - free x 100 / total (a total of 0 counts as 1), whole per cent; a
// result beyond int's range is int's end.
int used_percent(uint64_t total, uint64_t free);
// free x 100 / total (a total of 0 counts as 1), whole per cent; a result
// beyond int's range is int's end.
int free_percent(uint64_t total, uint64_t free);

// "<number> <unit>" of a size in bytes, whole: the library's size text
// (HYAdmin_SizeStr, whose argument is a signed 64-bit count); a size beyond
// that argument in the library's largest unit, "EB", with two decimals, as
// the library writes the largest sizes, never wrapped to another size.
std::string size_text(AdminApi& api, unsigned __int128 bytes);
// "<count> (<number> <unit>)": a block count and its size in bytes
// (size_text).
std::string blocks_text(AdminApi& api, uint64_t blocks, uint32_t block_size);
// blocks_text followed by " (<free per cent>%)".
std::string free_blocks_text(AdminApi& api, uint64_t total, uint64_t free, uint32_t block_size);

// "Active", "Standby" or "!!Unknown!!".
std::string fsm_state_text(uint32_t state);
// "FSM", "Client", "NSS", "Admin", else the number (unsigned) as "%03u".
std::string client_type_text(uint32_t type);
// The hashed id in upper-case hexadecimal, "N/A" for 0.
std::string client_id_text(uint64_t hashed_id);
// "<d>d <h>h <m>m" of an up time in seconds.
std::string uptime_text(uint32_t seconds);
// "Multi-Path Method: <name>".
std::string multipath_text(uint32_t method);
