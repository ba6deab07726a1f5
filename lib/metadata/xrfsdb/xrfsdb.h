// Metadata debugger command layer: the scanner and parser of the debugger's
// command language and the commands they run over the on-disk metadata
// (navigation, displays, file and block commands, the block cache the B-tree
// library reads through, and the security-descriptor display).
//
// The host program owns the read loop: it calls db_command_mode once, sets
// the display stream with db_set_output, prints get_prompt and calls
// db_parse, which runs each command as soon as it is recognised. Displays go
// to the display stream, messages and errors to standard error.
//
// Ownership: records returned by xrfsdb_getinode belong to the caller (free
// them with XR_FREE); cache entries returned by phys_cache_get belong to the
// cache, which lives for the process once made. Everything else is released
// before a command returns.
// Locks: the debugger is single-threaded; its state, scanner, block cache and
// transfer buffer are process-wide without locks. The security-descriptor
// display takes sb_lock for writing around its superblock read.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "metadata/inode/binodecnv.h"
#include "metadata/btree/xrbt.h"

// ---- Command language ----
// Token numbers of the parser's table (the scanner returns them).
enum : int {
  DB_TOK_ERROR = 256,          // a number or path refused: the parser drops the command
  DB_TOK_NUMBER = 257,
  DB_TOK_NAME = 258,
  DB_TOK_PATH = 259,
  DB_TOK_SECTION_OPEN = 260,   // "[" of the section form
  DB_TOK_SECTION_CLOSE = 261,  // "]"
  DB_TOK_SECTION_TYPE = 264,   // "type"
  DB_TOK_SECTION_WORD = 269,
  DB_TOK_NEWLINE = 294,
  DB_TOK_CONFIG_START = 295,   // start of the configuration form
  DB_TOK_COMMAND_START = 296,  // made by db_command_mode
};
// Bytes of a token's semantic value (a name or path is cut to one less).
constexpr int DB_VALUE_SIZE = 4096;
// Longest name the scanner keeps.
constexpr int DB_NAME_MAX = 255;

// Creates the input buffer when there is none, marks it at the start of a
// line, makes 296 the next token and selects the command state.
void db_command_mode();
// 0 when the input ends after complete commands; non-zero when the parse is
// abandoned (end of input while discarding after an error, stack overflow).
int db_parse();
// The next token; its value is left in the semantic value.
int db_lex();
// The semantic value of the last token: a number's value, a name's or
// path's text.
uint64_t db_token_number();
const char* db_token_text();
// The multiplier of the last NUMBER: 1, or 2^10, 2^20, 2^30, 2^40 for the
// K, M, G, T forms of the section form (the value is already multiplied).
uint64_t db_token_multiplier();
// The scanner's input (standard input until set) and its echo stream for
// characters no rule takes (standard output until set). Setting the input
// drops what the scanner had buffered from the previous one.
void db_set_input(FILE* in);
void db_set_echo(FILE* out);
// The display stream (no default: set it before running commands).
void db_set_output(FILE* out);
FILE* db_output();

// Reporters: in command input "<msg>. Enter "help" or "?" for help." on
// standard error; in the configuration form "<source>:<line>: *Error* <msg>"
// to the syslog and message callbacks when the report flag is set, else to
// standard error, counting one error (notes count nothing).
void db_report_error(const char* msg);
void db_report_note(const char* msg);
// The process-wide report flag (the labeler's configuration check sets it).
void db_set_report_flag(int on);
// Errors counted by db_report_error in the configuration form.
int db_reported_errors();

// ---- State, prompt and navigation ----
enum : int { DB_MODE_NONE = 0, DB_MODE_ABM = 1, DB_MODE_DIR = 2, DB_MODE_INODE = 3, DB_MODE_RAW = 4 };
extern int db_mode;
extern int db_sg;
extern uint64_t db_block;
extern uint64_t db_inode;
extern int db_inode_kind;  // INODE mode: 1 one inode by number, 2 every slot of db_block

void db_init_state();
void set_mode(int mode);
void set_block(uint64_t block);
// INODE, SG and a number alone take the low 32 bits of the number typed (the
// parser passes them as an int); as an inode or a block that int is widened
// with its sign (INODE 4294967295 is inode 0xFFFFFFFFFFFFFFFF).
void set_inode(int n);
void set_sg(int n);
void set_number(int n);
// -1 in mode 0 (nothing shown), else 0.
int show_current(FILE* out, int n);
// Room the prompt needs, terminator included.
constexpr int DB_PROMPT_SIZE = 320;
void get_prompt(char* out);
void Help();

// ---- Displays (to out; errors to standard error) ----
void ShowInode(FILE* out, uint64_t n);
void ShowOnDisk(FILE* out, uint64_t n);
void ShowIel(FILE* out);
void ShowFrBlk(FILE* out, uint64_t n);
void ShowDir(FILE* out, uint64_t n);
void ShowAlloc(FILE* out, int group, uint64_t bit);
void ShowSg(FILE* out, int group);
void ShowRawBlock(FILE* out, int group, uint64_t block, int bytes, int header);
// mode 0 the free-inode list; 1, 2, 3 its tree's free, data or all blocks.
void ShowFl(FILE* out, int mode);
void idinode_print(FILE* out, const idinode_t* rec);

// ---- Inode reading, file and block commands ----
// The inode converted into rec (allocated when null), or null: on failure the
// record, also one the caller gave, has been released.
idinode_t* xrfsdb_getinode(uint64_t n, idinode_t* rec);
int Get_File_Size(uint64_t n, uint64_t* size);
int GetFileBlock(uint64_t fblock, uint64_t n, uint32_t unit, uint64_t* disk, int* sg,
                 uint32_t* offset);
int64_t file_block_read(void* ctx, uint64_t fblock, void* buf, uint64_t n, uint32_t size,
                        int flags);
void dump_inode_btree(FILE* out, uint64_t n);
void dc_command(FILE* out, const char* text);
// SaveFile and DumpRaw read what they copy before they make anything, write
// the file whole into a temporary beside it and put it in place flushed
// (durable_commit): 0 only when the file now holds the copy; on -1 the file
// is as it was (a target that is not a regular file is refused). ReplaceFile
// copies only from a regular file and checks that every data extent lies in
// the data area of a configured stripe group before it writes any block.
int SaveFile(uint64_t n, const char* path);
int ReplaceFile(uint64_t n, const char* path);
int DumpRaw(FILE* out, const char* path);
// Stores value big-endian at byte offset of block of a stripe group. Every
// argument is checked as typed, whole: an offset that is not a multiple of 8
// or not below the block size, or a group outside the table, is refused
// with its message before anything is read or written.
void poke(uint64_t group, uint64_t block, uint64_t offset, uint64_t value);

// ---- Block cache and B-tree host tables ----
constexpr uint32_t DB_CACHE_VALID = 0x1;
struct db_cache_entry_t {
  uint64_t addr;   // (stripe group << 55) | block number in cache blocks
  uint64_t stamp;  // usec_clock of the last use
  // db_cache_block_size() bytes, as read from the device. Read-only for the
  // callers of phys_cache_get: the B-tree library's check word below speaks
  // for these bytes.
  uint8_t* data;
  uint32_t flags;
  uint32_t holds;  // B-tree holds not yet released: the entry is not reused
  // The B-tree host's check word: the library's stamp once it has checked
  // data; 0 again whenever data is filled anew or the entry stops holding
  // its block (forgotten, reused, a refused write-back).
  std::atomic<uint64_t> checked{0};
};
int get_db_phys_cache();
db_cache_entry_t* phys_cache_get(uint64_t addr, int* err);
// The cache address of block index (in cache blocks) of a stripe group, or
// false when they do not fit one (group over 8 bits, index over 47).
bool db_cache_address(uint64_t group, uint64_t index, uint64_t* addr);
// min(FsBlockSize, 2048): the cache block and the B-tree block size.
uint32_t db_cache_block_size();
// Disk reads the cache has made (for its users' checks).
uint64_t db_cache_fills();
extern const xrbt_host_ops_t dbbt_phys_ops;  // trees addressed by block address
extern const xrbt_host_ops_t dbbt_file_ops;  // trees stored in an inode's data

// ---- Security descriptors ----
int ShowNtsd(FILE* out, uint64_t key, int detail, uint64_t index_inode, uint64_t data_inode);
void ShowNtsdFull(FILE* out, uint64_t key, uint64_t fblock, uint64_t data_inode);
// acl_len bounds every ACE read (the bytes from acl to the descriptor's end).
void show_acl(FILE* out, const uint8_t* acl, uint32_t acl_len, const char* name);
// sid_len bounds the read; out holds DB_SID_TEXT_SIZE bytes.
constexpr int DB_SID_TEXT_SIZE = 1200;
char* sid_text(const uint8_t* sid, uint32_t sid_len, char* out);
void sd_print_header(const uint8_t* sd, uint32_t len);
void le16_read(const uint8_t* p, uint16_t* out);
void le32_read(const uint8_t* p, uint32_t* out);

#ifdef XRFS_TESTING
// Forgets the state, the block cache, the transfer buffer and the recorded
// allocation maps, and puts the scanner and report flag back to their start.
void xrfsdb_reset_for_test();
// Selects scanner start state 0..10 (3 is the command state; 1, 2 and 4 to
// 10 the section form's) without a start token, and reports the current one.
void db_scan_begin_for_test(int state);
int db_scan_state_for_test();
#endif
