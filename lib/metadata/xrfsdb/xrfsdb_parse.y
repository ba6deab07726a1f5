/* Grammar of the metadata debugger's command language.
 *
 * The input is the start token 296 (made by db_command_mode) followed by one
 * or more commands; commands need no separator and a line feed alone is the
 * empty command. Each command runs as soon as it is reduced, in input order.
 * A syntax error is reported once and the rest of the line is discarded
 * (error NEWLINE). The token numbers are the scanner's and are fixed here.
 *
 * The parser keeps nothing between parses; its stack starts at 200 entries
 * and doubles up to 10000 ("yacc stack overflow" ends the parse beyond).
 */
%define api.prefix {db_}
%define parse.error simple
%define api.token.prefix {DBT_}

%code requires {
#include <cstdint>

// A token's semantic value: a number's value with the text it was typed as,
// or a name's or path's text (for a name, num is 1 when the scanner cut it).
struct db_value {
  uint64_t num;
  char text[4096];
};
}

%{
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xrfsdb.h"
#include "xrfsdb_cmds.h"

void db_error(const char* msg);

// The parser's own texts: a stack that cannot grow is reported as the
// system's "yacc stack overflow".
static const char* db_parser_text(const char* msg) {
  return std::strcmp(msg, "memory exhausted") == 0 ? "yacc stack overflow" : msg;
}
#define YY_(Msgid) db_parser_text(Msgid)

// A name the scanner cut to its first 255 characters names another file: a
// command that takes it as a file name is refused.
static bool db_whole_name(uint64_t cut) {
  if (cut == 0) return true;
  db_report_error("Name is too long");
  return false;
}
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
%}

%define api.value.type {struct db_value}

/* Shift is preferred wherever a form is a prefix of a longer one; these are
 * the eight places where the next command could also start with the token
 * that extends the form: after INODE, SHOW LOG, SHOW NTSD and SHOW ABM on
 * NUMBER, and after SHOW on NUMBER, SG, INODE and ABM. */
%expect 8

%token <num> NUMBER 257
%token <text> NAME 258
%token <text> PATH 259
%token SECTION_OPEN 260
%token SECTION_CLOSE 261
%token SECTION_TYPE 264
%token SECTION_WORD 269
%token DC 270
%token ICB 271
%token INODE 272
%token ONDISK 273
%token SB 274
%token NTSD 275
%token LONG 276
%token FROMFILE 277
%token IEL 278
%token FL 279
%token FLBT 280
%token DASH_D 281
%token DASH_F 282
%token FRBLOCKS 283
%token DIR 284
%token ABM 285
%token JOURNAL 286
%token LOG 287
%token SAVE 288
%token REPLACE 289
%token SHOW 290
%token QUIT 291
%token POKE 292
%token HELP 293
%token NEWLINE 294
%token CONFIG_START 295
%token COMMAND_START 296
%token BLOCK 297
%token RAW 298
%token DUMP 299
%token SG 300

%start input

%%

input
  : COMMAND_START commands
  ;

/* Left recursion keeps the stack bounded however many commands a session
 * types; the list's reduction does not depend on what follows. */
commands
  : commands command
  | command
  ;

/* INODE, SG, a number alone and the group, count and byte count of SHOW SG,
 * SHOW ABM, SHOW LOG and SHOW take the number's low 32 bits as an int (the
 * int32_t below): 4294967295 is -1, 4294967296 is 0. Every other number
 * reaches its command whole, and a number typed as a file name as typed. */
command
  : SAVE NUMBER NUMBER            { SaveFile($2, $<text>3); }
  | SAVE NUMBER PATH              { SaveFile($2, $3); }
  | SAVE NUMBER NAME              { if (db_whole_name($<num>3)) SaveFile($2, $3); }
  | REPLACE NUMBER NUMBER         { ReplaceFile($2, $<text>3); }
  | REPLACE NUMBER PATH           { ReplaceFile($2, $3); }
  | REPLACE NUMBER NAME           { if (db_whole_name($<num>3)) ReplaceFile($2, $3); }
  | SHOW ICB                      { db_cmd_show_icb(); }
  | SHOW SG NUMBER                { ShowSg(db_output(), int32_t($3)); }
  | SHOW LOG                      { db_cmd_show_log(0); }
  | SHOW LOG NUMBER               { db_cmd_show_log(int32_t($3)); }
  | SHOW ONDISK NUMBER            { ShowOnDisk(db_output(), $3); }
  | SHOW INODE NUMBER             { ShowInode(db_output(), $3); }
  | SHOW SB                       { db_cmd_show_sb(); }
  | SHOW NTSD                     { ShowNtsd(db_output(), 0, 0, 0, 0); }
  | SHOW NTSD NUMBER              { ShowNtsd(db_output(), $3, 0, 0, 0); }
  | SHOW NTSD LONG                { ShowNtsd(db_output(), 0, 1, 0, 0); }
  | SHOW NTSD NUMBER LONG         { ShowNtsd(db_output(), $3, 1, 0, 0); }
  | SHOW NTSD FROMFILE NUMBER NUMBER
                                  { ShowNtsd(db_output(), 0, 0, $4, $5); }
  | SHOW NTSD NUMBER FROMFILE NUMBER NUMBER
                                  { ShowNtsd(db_output(), $3, 0, $5, $6); }
  | SHOW NTSD FROMFILE NUMBER NUMBER LONG
                                  { ShowNtsd(db_output(), 0, 1, $4, $5); }
  | SHOW NTSD NUMBER FROMFILE NUMBER NUMBER LONG
                                  { ShowNtsd(db_output(), $3, 1, $5, $6); }
  | SHOW FL                       { ShowFl(db_output(), 0); }
  | SHOW FLBT                     { ShowFl(db_output(), 3); }
  | SHOW FLBT DASH_F              { ShowFl(db_output(), 1); }
  | SHOW FLBT DASH_D              { ShowFl(db_output(), 2); }
  | SHOW FRBLOCKS NUMBER          { ShowFrBlk(db_output(), $3); }
  | SHOW IEL                      { ShowIel(db_output()); }
  | SHOW DIR NUMBER               { ShowDir(db_output(), $3); }
  | SHOW ABM                      { ShowAlloc(db_output(), 0, 0); }
  | SHOW ABM NUMBER               { ShowAlloc(db_output(), int32_t($3), 0); }
  | SHOW JOURNAL                  { db_cmd_show_journal(); }
  | ABM                           { set_mode(DB_MODE_ABM); }
  | INODE                         { set_mode(DB_MODE_INODE); }
  | RAW                           { set_mode(DB_MODE_RAW); }
  | INODE NUMBER                  { set_inode(int32_t($2)); }
  | BLOCK NUMBER                  { set_block($2); }
  | DC NUMBER                     { db_cmd_dc_number($2); }
  | DC PATH                       { dc_command(db_output(), $2); }
  | DC NAME                       { if (db_whole_name($<num>2)) dc_command(db_output(), $2); }
  | SG NUMBER                     { set_sg(int32_t($2)); }
  | NUMBER                        { set_number(int32_t($1)); }
  | DUMP NUMBER                   { DumpRaw(db_output(), $<text>2); }
  | DUMP PATH                     { DumpRaw(db_output(), $2); }
  | SHOW                          { db_cmd_show_current(0); }
  | SHOW NUMBER                   { db_cmd_show_current(int32_t($2)); }
  | HELP                          { Help(); }
  | NEWLINE                       { }
  | QUIT                          { db_cmd_quit(); }
  | POKE NUMBER NUMBER NUMBER NUMBER
                                  { poke($2, $3, $4, $5); }
  | error NEWLINE                 { yyclearin; yyerrok; }
  ;

%%

void db_error(const char* msg) { db_report_error(msg); }
