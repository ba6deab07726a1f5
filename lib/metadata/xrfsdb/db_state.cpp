// The debugger's cursor: display mode, stripe group, block and inode; the
// navigation commands that move it, the prompt that shows it, the bare SHOW
// that displays what it points at, the help text and the parser actions
// built on them. Process-wide, unlocked (single-threaded debugger).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/base/settings.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/sb/sb.h"
#include "server/cfgtables.h"
#include "xrfsdb.h"
#include "xrfsdb_cmds.h"
#include "xrfsdb_int.h"

int db_mode = DB_MODE_NONE;
int db_sg = 0;
uint64_t db_block = 0;
uint64_t db_inode = 0;
// Chooses the INODE-mode prompt: 1 shows the inode number, 2 the group and block; set_block and
// set_inode switch it only while the mode is INODE.
int db_inode_kind = 1;

// Puts the cursor back to its start values: no mode, group 0, block 0, inode 0, and the
// inode-number prompt form.
void db_init_state() {
  db_mode = DB_MODE_NONE;
  db_sg = 0;
  db_block = 0;
  db_inode = 0;
  db_inode_kind = 1;
}

// A mode outside NONE..RAW is refused with a message, and the current mode is kept.
void set_mode(int mode) {
  if (mode < DB_MODE_NONE || mode > DB_MODE_RAW) {
    fprintf(stderr, "Invalid Mode.\n");
    return;
  }
  db_mode = mode;
}

// In INODE mode a block also switches the prompt to the block form; in other modes only the block
// moves.
void set_block(uint64_t block) {
  db_block = block;
  if (db_mode == DB_MODE_INODE) db_inode_kind = 2;
}

void set_inode(uint64_t n) {
  db_inode = n;
  if (db_mode == DB_MODE_INODE) db_inode_kind = 1;
}

// Each refusal prints its message and leaves db_sg unchanged. A group is taken only in ABM, INODE
// or RAW mode, only inside 0..NumParts-1, and only when PartTable exists with PG_UP set for it.
void set_sg(int64_t n) {
  if (db_mode != DB_MODE_ABM && db_mode != DB_MODE_INODE && db_mode != DB_MODE_RAW) {
    fprintf(stderr, "Not in [ABM | RAW | INODE] mode.\n");
    return;
  }
  if (n < 0 || n >= NumParts) {
    fprintf(stderr, "StripeGroup must be greater than zero and less than %d.\n", NumParts);
    return;
  }
  // The table is checked for null before it is indexed, because an unloaded configuration leaves
  // no table.
  if (!PartTable || (PartTable[n].flags & PG_UP) == 0) {
    fprintf(stderr, "StripeGroup %d is not active in this configuration.\n", static_cast<int>(n));
    return;
  }
  db_sg = static_cast<int>(n);
}

// A bare number means something different in each mode: in ABM it is a stripe group, in INODE an
// inode, in RAW a block. DIR ignores it, and with no mode set it is an error.
void set_number(uint64_t n) {
  switch (db_mode) {
    case DB_MODE_ABM:
      set_sg(static_cast<int64_t>(n));
      break;
    case DB_MODE_DIR:
      break;
    case DB_MODE_INODE:
      set_inode(n);
      break;
    case DB_MODE_RAW:
      set_block(n);
      break;
    default:
      fprintf(stderr, "Invalid input.\n");
      fprintf(stderr, "Enter \"help\" or \"?\" for help.\n");
      break;
  }
}

// n is passed only to the RAW display, as its byte count; the other modes ignore it.
int show_current(FILE* out, int n) {
  switch (db_mode) {
    case DB_MODE_ABM:
      ShowAlloc(out, db_sg, db_block);
      return 0;
    case DB_MODE_INODE:
      ShowInode(out, db_inode);
      return 0;
    case DB_MODE_RAW:
      ShowRawBlock(out, db_sg, db_block, n, 1);
      return 0;
    // DIR mode shows nothing but still counts as a set mode, so no error is reported.
    case DB_MODE_DIR:
      return 0;
    default:
      return -1;
  }
}

// Values print signed, so block 2^64-1 shows as -1. The program name is cut to 256 characters so
// that "> " and the terminator fit in DB_PROMPT_SIZE (320).
void get_prompt(char* out) {
  switch (db_mode) {
    case DB_MODE_ABM:
      snprintf(out, DB_PROMPT_SIZE, "ABM:s[%d]blk[%" PRId64 "]> ", db_sg, int64_t(db_block));
      break;
    case DB_MODE_DIR:
      snprintf(out, DB_PROMPT_SIZE, "DIR> ");
      break;
    case DB_MODE_INODE:
      if (db_inode_kind == 2)
        snprintf(out, DB_PROMPT_SIZE, "INODE:s[%d]blk[%" PRId64 "]> ", db_sg, int64_t(db_block));
      else
        snprintf(out, DB_PROMPT_SIZE, "INODE:number[%" PRId64 "]> ", int64_t(db_inode));
      break;
    case DB_MODE_RAW:
      snprintf(out, DB_PROMPT_SIZE, "RAW:s[%d]blk[%" PRId64 "]> ", db_sg, int64_t(db_block));
      break;
    default:
      snprintf(out, DB_PROMPT_SIZE, "%.256s> ",
               lib_settings.program_name ? lib_settings.program_name : "");
      break;
  }
}

static const char* const db_help_text[] = {
    "Help:\n",
    "Command Summary:\n",
    "  show inode abm raw stripegroup block <number>\n\n",
    "  Show Command:\n",
    "    show          Display disk based on current mode.\n\n",
    "    show icb      Display the Info Control Block.\n\n",
    "    show iel      Display the Inode Extent List.\n\n",
    "    show fl       Display the Free Inode List.\n\n",
    "    show frblocks Display the File Rel. Blocks of <inode>.\n\n",
    "    show sb       Display the Super Block.\n\n",
    "    show abm [<sg_number>]\n",
    "                  Display the Allocation Bit Map.\n\n",
    "    show journal  Display the journal descriptor.\n\n",
    "    show log      Display the on-disk log.\n\n",
    "    show log [<number>]\n",
    "                  Display <number> entries of the log.\n\n",
    "    show log <block> [<number>]\n",
    "                  Display <number> entries of the log\n",
    "                  starting at log block <block>.\n\n",
    "    show inode [<number>]\n",
    "                  Display the inode <number>.\n\n",
    "    show inode    Display the set inode.\n\n",
    "    show ntsd [<number>|long] [long]\n",
    "                  Display NT Security Descriptors.\n\n",
    "    show ntsd [<number>] fromfile <number> <number> [long]\n",
    "                  Display NT Security Descriptors from\n",
    "                  alternate index and data files.\n\n",
    "    show ondisk [<number>]\n",
    "                  Display the on-disk inode <number>.\n\n",
    "    show ondisk   Display the set on-disk inode.\n\n",
    "    show stripegroup <number>\n",
    "                  Display the stripegroup <number>.\n\n",
    "    show <number> Display <number> lines of the current mode.\n\n",
    "  inode <number>  Set the inode number to  <number>.\n\n",
    "  ondisk <number> Set the inode number to  <number>.\n\n",
    "  inode           Set mode to inode.\n\n",
    "  abm             Set mode to abm.\n\n",
    "  raw             Set mode to raw.\n\n",
    "  block <number>  Set block to <number>.\n\n",
    "  dump  <file>    Dump block to <file>.\n\n",
    "  save <inode> <file>\n",
    "                  Save DATA of <inode> to <file>.\n\n",
    "  replace <inode> <file>\n",
    "                  Replace DATA of <inode> from <file>.\n\n",
    "  stripegroup <number>\n",
    "                  Change the stripeGroup to <number>.\n",
};

// The help text goes to standard output, not the display stream, and is flushed at once.
void Help() {
  for (const char* line : db_help_text) fputs(line, stdout);
  fflush(stdout);
}

// ---- Parser actions ----

int db_int_arg(uint64_t v, int beyond) {
  // The value is read as two's complement. For example, 2^64-1 gives -1, which fits and is
  // returned. 3000000000 is above INT32_MAX, so `beyond` is returned instead.
  const auto s = static_cast<int64_t>(v);
  return s >= INT32_MIN && s <= INT32_MAX ? static_cast<int>(s) : beyond;
}

// Printed signed, so 2^64-1 gives "-1".
void db_decimal_text(uint64_t v, char out[32]) {
  snprintf(out, 32, "%" PRId64, static_cast<int64_t>(v));
}

// dc_command takes text (a path or a cookie), so a number is passed as its decimal form.
void db_cmd_dc_number(uint64_t number) {
  char text[32];
  db_decimal_text(number, text);
  dc_command(db_output(), text);
}

void db_cmd_show_icb() { icbPrint(db_output()); }
void db_cmd_show_sb() { read_super_block(db_output()); }
void db_cmd_show_log(int count) { Journal_print_log(db_output(), count); }
void db_cmd_show_journal() { Journal_print_desc(db_output()); }

void db_cmd_show_current(int n) {
  // A negative result from show_current means no mode is set.
  if (show_current(db_output(), n) < 0) db_report_error("Mode not set");
}

void db_cmd_quit() {
  // fflush(nullptr) flushes every open output stream before the process ends with status 0.
  fflush(nullptr);
  exit(0);
}

#ifdef XRFS_TESTING
void db_state_reset_for_test() { db_init_state(); }
#endif
