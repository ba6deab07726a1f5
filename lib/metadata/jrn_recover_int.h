// Private to journal recovery and the journal tools: message helpers and
// the record buffer size.
//
// Trace lines go to the message callback at level 1 while bit 0x40000 of
// Debug is set; other messages go to it at their level and are remembered
// as the last message (for the journal-error event). Single-threaded like
// the recovery itself.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t JRN_DEBUG = 0x40000;
constexpr size_t JRN_ERRTEXT_SIZE = 256;

void jr_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void jr_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text of the last jr_msg ("" when none since jr_msg_clear).
const char* jr_last_msg();
void jr_msg_clear();
// The journal's pio descriptor, -1 when the group has none.
int jr_journal_fd();
// Descriptor sanity for the walkers: marker, sum, root, size, area within
// 64-bit byte offsets. 0, or -1 with a reason in text (>= 256).
int jr_desc_usable(char* text);
// Forgets the bitmap places learnt by the replay of allocation-bitmap changes.
void jrnrec_abm_places_clear();
