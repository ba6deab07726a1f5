// The simple-configuration wizard's fixed texts and the small readings of
// its fields: the choice lists of dialog 108, the administration library's
// result texts, the reading of its number fields and the journal size a
// block size gives. Pure functions over their arguments; no state.
#pragma once

#include <cstdint>
#include <string>

// Choices of the block-size and stripe-breadth boxes, the entries each box
// starts on, and the initial texts of the name and connection fields.
inline constexpr const char* WIZARD_BLOCK_SIZES[] = {"4K",   "8K",   "16K",  "32K",
                                                     "64K",  "128K", "256K", "512K"};
inline constexpr const char* WIZARD_STRIPE_BREADTHS[] = {"1",  "2",   "4",   "8",   "16",  "32",
                                                         "64", "128", "256", "512", "1024"};
inline constexpr int WIZARD_BLOCK_SIZE_DEFAULT = 2;      // "16K"
inline constexpr int WIZARD_STRIPE_BREADTH_DEFAULT = 4;  // "16"
inline constexpr const char* WIZARD_DEFAULT_NAME = "default";
inline constexpr int WIZARD_DEFAULT_CONNECTIONS = 32;

// The text of an administration library result (0..11; anything else,
// 9 and negative codes included, is "Unknown failure").
const char* admin_status_text(int code);

// Reads a number field of dialog 108 as the configuration language reads the
// number it is written into (config_read_number), in the language's decimal
// form only: digits, optionally followed by one of the suffixes K, M, G or T
// (either case, powers of 1024). Nothing else is taken: no blank, sign, "0x",
// other suffix or further word (the language is token-based, so a further
// word would be a statement of its own), and no leading 0 before further
// digits (the language reads that as octal, not as the decimal number
// typed). True with the value; false with *why naming what is wrong (static
// text). A value past 64 bits is refused.
bool wizard_number_field(const char* text, uint64_t* value, const char** why);

// The journal size in whole MiB for a block-size text: block size x 1024
// bytes, at most 128 MiB, rounded down. False when the text is not a number
// field (wizard_number_field).
bool wizard_journal_mib(const char* block_size_text, uint64_t* mib);

// The name as the wizard uses it: lower case, "default" when empty.
std::string wizard_fs_name(const std::string& typed);
