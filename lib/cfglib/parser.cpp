// Parser of the configuration language: the statement table and its loop.
#include "cfglib/parser.h"

#include <array>
#include <string>

#include "cfglib/config.h"
#include "cfglib/numbers.h"
#include "cfglib/parse.h"

namespace {

// Message texts. The syntax and stack messages are recorded with "line %d: " before them; the
// strategy message is recorded without a line.
const char kSyntaxError[] = "syntax error";
const char kStackOverflow[] = "yacc stack overflow";
const char kBadStrategy[] = "Bad allocation strategy";
// Characters of a refused number that its message shows.
constexpr size_t kShownDigits = 64;

// What a statement's argument must be.
enum arg_kind : uint8_t {
  A_YESNO,      // Yes 1, No 0
  A_NUMBER,     // a number of any form
  A_PATH,
  A_WORD,       // word or quoted text
  A_UPDOWN,     // Up 1, Down 0
  A_ENDIS,      // Enabled 1, Disabled 0
  A_MULTIPATH,  // Rotate 0, Static 1, Sticky 2, Balance 3, Cycle 4
  A_HAFS,       // HaUnmonitored 0, HaShared 1, HaManaged 2, HaUnmanaged 3
  A_ALLOC,      // Round 1, Fill 2, Balance 3
  A_TYPE,       // a word, or Regular
  A_SECTION,    // DiskType, Disk or StripeGroup
  A_RBRACK,
};

// How a statement records the unit of its number.
enum unit_rule : uint8_t {
  U_PLAIN,   // unit 0
  U_SCALE,   // blocks (2) without a suffix, bytes (1) with one
  U_BYTES,   // always bytes (1)
};

// Everything a statement's action needs: the context, the matched argument tokens, the scanner's
// current section kind, the parse's running stripe-group counter and the table row's Globals
// token.
struct parse_env {
  config_context* ctx;
  const cfg_token* args;
  int section_kind;
  int* stripe_groups;
  int token;
  int64_t number;  // the statement's number as its sign reads it (numbers come last)
};

using action_fn = int (*)(const parse_env& env);

// Values of keyword arguments. Balance is absent here because value_of handles it, and any keyword
// not listed gives 0.
int64_t keyword_value(const cfg_token& t) {
  switch (t.keyword) {
    case KW_Yes: case KW_Up: case KW_Enabled: return 1;
    case KW_No: case KW_Down: case KW_Disabled: return 0;
    case KW_Rotate: return 0;
    case KW_Static: return 1;
    case KW_Sticky: return 2;
    case KW_Cycle: return 4;
    case KW_HaUnmonitored: return 0;
    case KW_HaShared: return 1;
    case KW_HaManaged: return 2;
    case KW_HaUnmanaged: return 3;
    case KW_Round: return 1;
    case KW_Fill: return 2;
    default: return 0;
  }
}

// The value of a keyword argument.
int64_t value_of(const cfg_token& t) {
  if (t.keyword == KW_Balance) return 3;  // MultiPathMethod and AllocationStrategy alike
  return keyword_value(t);
}

}  // namespace

// One row per statement. start is the keyword that begins it (0 for a section head), nargs
// arguments of the listed kinds must follow in order, and the last argument holds the number when
// there is one. token is used only by the Globals actions.
struct cfg_statement {
  int start;             // keyword id, or 0 for "["
  uint8_t nargs;
  arg_kind args[3];
  unit_rule unit;
  int token;             // Globals token, when the action takes one
  action_fn act;
  // How the statement reads its number: unsigned unless its row says so.
  config_sign sign = CONFIG_UNSIGNED;
};

namespace {

using st = cfg_statement;

// A number, or the value of a Yes/No, HaFsType or strategy keyword.
int act_global(const parse_env& e) {
  // Globals rows have exactly one argument, so args[0] is also the number finish() read; a keyword
  // argument gives its value_of instead.
  const cfg_token& arg = e.args[0];
  return config_set_global(e.ctx, e.token, arg.kind == CFG_TOK_NUMBER ? e.number : value_of(arg));
}
int act_global_path(const parse_env& e) {
  return config_set_global_path(e.ctx, e.token, e.args[0].text.c_str());
}
// A head is "[", a section keyword, a name and "]" (args[0..2]). Only a stripe group gets an
// index. The index comes from the parse's counter, which advances only after the group is added,
// so the first group added is 0 and the next is 1.
int act_head(const parse_env& e) {
  const char* name = e.args[1].text.c_str();
  switch (e.args[0].keyword) {
    case KW_DiskType: return config_add_disktype(e.ctx, name);
    case KW_Disk: return config_add_disk(e.ctx, name);
    default: {
      int rc = config_add_stripegroup(e.ctx, name);
      if (rc != 0) return rc;
      return config_sg_set_index(e.ctx, nullptr, (*e.stripe_groups)++);
    }
  }
}
int64_t kw(const parse_env& e, int i) { return value_of(e.args[i]); }

// Rows are found by their start id through statement_index. A row's sign is unsigned unless a last
// field gives another, so only rows marked SIGNED or EITHER accept a "-" number.
const st kStatements[] = {
    // Section heads.
    {0, 3, {A_SECTION, A_WORD, A_RBRACK}, U_PLAIN, 0, act_head},
    // DiskType sections.
    {KW_Sectors, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_disktype_set_sectors(e.ctx, nullptr, e.number); }},
    {KW_SectorSize, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return _set_disktype_sectorsize(e.ctx, nullptr, e.number); }},
    // Disk sections (Status also in stripe groups and before any section).
    {KW_Status, 1, {A_UPDOWN}, U_PLAIN, 0,
     [](const parse_env& e) {
       // Section kind 2 sends the value to the disk setter; any other kind, including the state
       // before any section, sends it to the stripe-group setter.
       if (e.section_kind == 2)
         return config_disk_set_status(e.ctx, nullptr, static_cast<uint8_t>(kw(e, 0)));
       return config_sg_set_status(e.ctx, nullptr, kw(e, 0));
     }},
    {KW_Type, 1, {A_TYPE}, U_PLAIN, 0,
     [](const parse_env& e) {
       // "Type Regular" is accepted and sets nothing.
       if (e.args[0].kind == CFG_TOK_KEYWORD) return 0;  // Type Regular
       return config_disk_set_type(e.ctx, nullptr, e.args[0].text.c_str());
     }},
    {KW_DeviceName, 1, {A_WORD}, U_PLAIN, 0,
     [](const parse_env& e) {
       return config_disk_set_devicename(e.ctx, nullptr, e.args[0].text.c_str());
     }},
    // StripeGroup sections.
    {KW_Node, 2, {A_WORD, A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) {
       // The node's number is read as signed, so "-1" reaches the setter as -1.
       return config_sg_add_node(e.ctx, nullptr, e.args[0].text.c_str(), e.number);
     },
     CONFIG_SIGNED},
    {KW_Affinity, 1, {A_WORD}, U_PLAIN, 0,
     [](const parse_env& e) {
       return config_sg_add_affinity(e.ctx, nullptr, e.args[0].text.c_str());
     }},
    {KW_Exclusive, 1, {A_YESNO}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_exclusive(e.ctx, nullptr, kw(e, 0)); }},
    {KW_Metadata, 1, {A_YESNO}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_metadata(e.ctx, nullptr, kw(e, 0)); }},
    {KW_Journal, 1, {A_YESNO}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_journal(e.ctx, nullptr, kw(e, 0)); }},
    {KW_MultiPathMethod, 1, {A_MULTIPATH}, U_PLAIN, 0,
     [](const parse_env& e) {
       return config_sg_set_multipath(e.ctx, nullptr, static_cast<int32_t>(kw(e, 0)));
     }},
    {KW_Read, 1, {A_ENDIS}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_read(e.ctx, nullptr, kw(e, 0)); }},
    {KW_Write, 1, {A_ENDIS}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_write(e.ctx, nullptr, kw(e, 0)); }},
    {KW_StripeBreadth, 1, {A_NUMBER}, U_SCALE, 0,
     [](const parse_env& e) { return config_sg_set_stripe_breadth(e.ctx, nullptr, e.number); }},
    {KW_Rtios, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_rtios(e.ctx, nullptr, e.number); }},
    {KW_Rtmb, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_rtmb(e.ctx, nullptr, e.number); }},
    {KW_RtiosReserve, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_rtios_reserve(e.ctx, nullptr, e.number); }},
    {KW_RtmbReserve, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_set_rtmb_reserve(e.ctx, nullptr, e.number); }},
    {KW_RtTokenTimeout, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) {
       return config_sg_set_rt_token_timeout(e.ctx, nullptr, e.number);
     }},
    {KW_StripeClusters, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_stripe_clusters(e.ctx, e.number); }, CONFIG_EITHER},
    {KW_BWMFields, 1, {A_NUMBER}, U_PLAIN, 0,
     [](const parse_env& e) { return config_sg_bwm_fields(e.ctx, e.number); }, CONFIG_EITHER},
    // Globals.
    {TK_ABMFreeLimit, 1, {A_YESNO}, U_PLAIN, TK_ABMFreeLimit, act_global},
    {TK_AllocationStrategy, 1, {A_ALLOC}, U_PLAIN, TK_AllocationStrategy, act_global},
    {TK_AllocSessionReservation, 1, {A_YESNO}, U_PLAIN, TK_AllocSessionReservation,
     act_global},
    {TK_BrlResyncTimeout, 1, {A_NUMBER}, U_PLAIN, TK_BrlResyncTimeout, act_global},
    {TK_BufferCacheSize, 1, {A_NUMBER}, U_PLAIN, TK_BufferCacheSize, act_global},
    {TK_XrRootDir, 1, {A_PATH}, U_PLAIN, TK_XrRootDir, act_global_path},
    {TK_DataMigration, 1, {A_YESNO}, U_PLAIN, TK_DataMigration, act_global},
    {TK_DataMigrationThreadPoolSize, 1, {A_NUMBER}, U_PLAIN, TK_DataMigrationThreadPoolSize,
     act_global},
    {TK_Debug, 1, {A_NUMBER}, U_PLAIN, TK_Debug, act_global},
    {TK_DirWarp, 1, {A_YESNO}, U_PLAIN, TK_DirWarp, act_global},
    {TK_EnableSpotlight, 1, {A_YESNO}, U_PLAIN, TK_EnableSpotlight, act_global},
    {TK_EnforceACLs, 1, {A_YESNO}, U_PLAIN, TK_EnforceACLs, act_global},
    {TK_EventFileDir, 1, {A_PATH}, U_PLAIN, TK_EventFileDir, act_global_path},
    {TK_EventFiles, 1, {A_YESNO}, U_PLAIN, TK_EventFiles, act_global},
    {TK_ExtentCountThreshold, 1, {A_NUMBER}, U_PLAIN, TK_ExtentCountThreshold, act_global},
    {TK_FileLocks, 1, {A_YESNO}, U_PLAIN, TK_FileLocks, act_global},
    {TK_ForcePerfectFit, 1, {A_YESNO}, U_PLAIN, TK_ForcePerfectFit, act_global},
    {TK_ForceStripeAlignment, 1, {A_YESNO}, U_PLAIN, TK_ForceStripeAlignment, act_global},
    {TK_FsBlockSize, 1, {A_NUMBER}, U_PLAIN, TK_FsBlockSize, act_global},
    {TK_FsCapacityThreshold, 1, {A_NUMBER}, U_PLAIN, TK_FsCapacityThreshold, act_global},
    {TK_FSMMemlock, 1, {A_YESNO}, U_PLAIN, TK_FSMMemlock, act_global},
    {TK_FSMRealtime, 1, {A_YESNO}, U_PLAIN, TK_FSMRealtime, act_global},
    {TK_GlobalSuperUser, 1, {A_YESNO}, U_PLAIN, TK_GlobalSuperUser, act_global},
    {TK_HaFsType, 1, {A_HAFS}, U_PLAIN, TK_HaFsType, act_global},
    {TK_InodeCacheSize, 1, {A_NUMBER}, U_PLAIN, TK_InodeCacheSize, act_global},
    {TK_InodeDeleteMax, 1, {A_NUMBER}, U_PLAIN, TK_InodeDeleteMax, act_global},
    {TK_InodeExpandMin, 1, {A_NUMBER}, U_SCALE, TK_InodeExpandMin, act_global},
    {TK_InodeExpandInc, 1, {A_NUMBER}, U_SCALE, TK_InodeExpandInc, act_global},
    {TK_InodeExpandMax, 1, {A_NUMBER}, U_SCALE, TK_InodeExpandMax, act_global},
    {TK_InodeStripeWidth, 1, {A_NUMBER}, U_SCALE, TK_InodeStripeWidth, act_global},
    {TK_JournalSize, 1, {A_NUMBER}, U_BYTES, TK_JournalSize, act_global},
    {TK_MaxConnections, 1, {A_NUMBER}, U_PLAIN, TK_MaxConnections, act_global},
    {TK_MaxLogSize, 1, {A_NUMBER}, U_PLAIN, TK_MaxLogSize, act_global},
    {TK_MaxLogs, 1, {A_NUMBER}, U_PLAIN, TK_MaxLogs, act_global, CONFIG_SIGNED},
    {TK_OpHangLimitSecs, 1, {A_NUMBER}, U_PLAIN, TK_OpHangLimitSecs, act_global, CONFIG_SIGNED},
    {TK_PerfectFitSize, 1, {A_NUMBER}, U_SCALE, TK_PerfectFitSize, act_global},
    {TK_Quotas, 1, {A_YESNO}, U_PLAIN, TK_Quotas, act_global},
    {TK_RemoteNotification, 1, {A_YESNO}, U_PLAIN, TK_RemoteNotification, act_global},
    {TK_ReservedSpace, 1, {A_YESNO}, U_PLAIN, TK_ReservedSpace, act_global},
    {TK_RestoreJournal, 1, {A_YESNO}, U_PLAIN, TK_RestoreJournal, act_global},
    {TK_RestoreJournalDir, 1, {A_PATH}, U_PLAIN, TK_RestoreJournalDir, act_global_path},
    {TK_RestoreJournalMaxHours, 1, {A_NUMBER}, U_PLAIN, TK_RestoreJournalMaxHours, act_global},
    {TK_RestoreJournalMaxMB, 1, {A_NUMBER}, U_PLAIN, TK_RestoreJournalMaxMB, act_global},
    {TK_StripeAlignSize, 1, {A_NUMBER}, U_SCALE, TK_StripeAlignSize, act_global, CONFIG_SIGNED},
    {TK_ThreadPoolSize, 1, {A_NUMBER}, U_PLAIN, TK_ThreadPoolSize, act_global},
    {TK_TrimOnClose, 1, {A_NUMBER}, U_PLAIN, TK_TrimOnClose, act_global},
    {TK_UnixDirectoryCreationModeOnWindows, 1, {A_NUMBER}, U_PLAIN,
     TK_UnixDirectoryCreationModeOnWindows, act_global, CONFIG_SIGNED},
    {TK_UnixFileCreationModeOnWindows, 1, {A_NUMBER}, U_PLAIN, TK_UnixFileCreationModeOnWindows,
     act_global, CONFIG_SIGNED},
    {TK_UnixIdFabricationOnWindows, 1, {A_YESNO}, U_PLAIN, TK_UnixIdFabricationOnWindows,
     act_global},
    {TK_UnixNobodyGidOnWindows, 1, {A_NUMBER}, U_PLAIN, TK_UnixNobodyGidOnWindows,
     act_global, CONFIG_SIGNED},
    {TK_UnixNobodyUidOnWindows, 1, {A_NUMBER}, U_PLAIN, TK_UnixNobodyUidOnWindows,
     act_global, CONFIG_SIGNED},
    {TK_WindowsSecurity, 1, {A_YESNO}, U_PLAIN, TK_WindowsSecurity, act_global},
    {TK_Blocklets, 1, {A_YESNO}, U_PLAIN, TK_Blocklets, act_global},
    // Withdrawn Globals: reported only.
    {TK_AttrTokenSize, 1, {A_NUMBER}, U_PLAIN, TK_AttrTokenSize, act_global, CONFIG_EITHER},
    {TK_MaxMBPerClientReserve, 1, {A_NUMBER}, U_PLAIN, TK_MaxMBPerClientReserve,
     act_global, CONFIG_EITHER},
    {TK_StaticInodes, 1, {A_NUMBER}, U_PLAIN, TK_StaticInodes, act_global, CONFIG_EITHER},
    {TK_BufferPoolSize, 1, {A_NUMBER}, U_PLAIN, TK_BufferPoolSize, act_global, CONFIG_EITHER},
    {TK_DirCacheSize, 1, {A_NUMBER}, U_PLAIN, TK_DirCacheSize, act_global, CONFIG_EITHER},
    {TK_DirFDCacheSize, 1, {A_NUMBER}, U_PLAIN, TK_DirFDCacheSize, act_global, CONFIG_EITHER},
    {TK_IoHangLimitSecs, 1, {A_NUMBER}, U_PLAIN, TK_IoHangLimitSecs, act_global, CONFIG_EITHER},
    {TK_MbufSize, 1, {A_NUMBER}, U_PLAIN, TK_MbufSize, act_global, CONFIG_EITHER},
    {TK_Mbufs, 1, {A_NUMBER}, U_PLAIN, TK_Mbufs, act_global, CONFIG_EITHER},
    {TK_JournalIcBufSize, 1, {A_NUMBER}, U_BYTES, TK_JournalIcBufSize, act_global, CONFIG_EITHER},
    {TK_JournalIcBufNum, 1, {A_NUMBER}, U_PLAIN, TK_JournalIcBufNum, act_global, CONFIG_EITHER},
    {TK_ReaddirForcedVersion, 1, {A_NUMBER}, U_PLAIN, TK_ReaddirForcedVersion,
     act_global, CONFIG_EITHER},
};

// Sized so that every id up to KW_HaUnmanaged has a slot; statement_for only looks up ids from 1
// to kIdLimit - 1.
constexpr int kIdLimit = KW_HaUnmanaged + 1;

// Statement by starting keyword id (index 0: "[").
const std::array<const st*, kIdLimit>& statement_index() {
  // Built once, on first use. Ids with no row stay null, so argument keywords such as Yes or Round
  // never start a statement.
  static const std::array<const st*, kIdLimit> index = [] {
    std::array<const st*, kIdLimit> a{};
    for (const auto& s : kStatements) a[s.start] = &s;
    return a;
  }();
  return index;
}

// Index 0 is reserved for "[", so keyword id 0 is excluded.
const st* statement_for(const cfg_token& t) {
  if (t.kind == CFG_TOK_LBRACK) return statement_index()[0];
  if (t.kind == CFG_TOK_KEYWORD && t.keyword > 0 && t.keyword < kIdLimit)
    return statement_index()[t.keyword];
  return nullptr;
}

bool is_keyword(const cfg_token& t, std::initializer_list<int> ids) {
  if (t.kind != CFG_TOK_KEYWORD) return false;
  for (int id : ids)
    if (t.keyword == id) return true;
  return false;
}

// Whether a token fits an argument kind: keyword kinds check the keyword id, and the other kinds
// check the token kind.
bool matches(arg_kind kind, const cfg_token& t) {
  switch (kind) {
    case A_YESNO: return is_keyword(t, {KW_Yes, KW_No});
    case A_NUMBER: return t.kind == CFG_TOK_NUMBER;
    case A_PATH: return t.kind == CFG_TOK_PATH;
    case A_WORD: return t.kind == CFG_TOK_WORD;
    case A_UPDOWN: return is_keyword(t, {KW_Up, KW_Down});
    case A_ENDIS: return is_keyword(t, {KW_Enabled, KW_Disabled});
    case A_MULTIPATH: return is_keyword(t, {KW_Rotate, KW_Static, KW_Sticky, KW_Balance, KW_Cycle});
    case A_HAFS: return is_keyword(t, {KW_HaUnmonitored, KW_HaShared, KW_HaManaged, KW_HaUnmanaged});
    case A_ALLOC: return is_keyword(t, {KW_Round, KW_Fill, KW_Balance});
    // Type takes any word, or the keyword Regular.
    case A_TYPE: return t.kind == CFG_TOK_WORD || is_keyword(t, {KW_Regular});
    case A_SECTION: return is_keyword(t, {KW_DiskType, KW_Disk, KW_StripeGroup});
    case A_RBRACK: return t.kind == CFG_TOK_RBRACK;
  }
  return false;
}

}  // namespace

// The scanner reads from input and records its messages in the same context.
cfg_parser::cfg_parser(cfg_input* input, config_context* ctx) : ctx_(ctx), scanner_(input, ctx) {}

// Pushes one token of the current statement; false when the stack is full.
bool cfg_parser::push() {
  // The stack holds 2 entries (the initial state and the start token), plus one per finished
  // statement and one per token of the current statement. With the limit of 10000 and 9997
  // statements finished, a statement's first token makes 10000 and is pushed; its second token
  // would make 10001 and stops the parse.
  if (2 + finished_ + tokens_ + 1 > CONFIG_PARSE_STACK_MAX) {
    error(kStackOverflow);
    stopped_ = true;
    return false;
  }
  ++tokens_;
  return true;
}

// The partial statement becomes an error statement: its tokens are popped and
// one error entry takes their place.
bool cfg_parser::error_statement() {
  // An error statement also counts as one finished entry, so a text of bad statements fills the
  // stack just as good ones do.
  tokens_ = 0;
  if (2 + finished_ + 1 > CONFIG_PARSE_STACK_MAX) {
    error(kStackOverflow);
    stopped_ = true;
    return false;
  }
  ++finished_;
  return true;
}

// Records an error at the scanner's line, "line %d: " and what, or what
// alone when with_line is false.
void cfg_parser::error(const std::string& what, bool with_line) {
  int line = scanner_.line();
  config_source pos = config_source_begin(ctx_, line, nullptr, nullptr, CONFIG_UNIT_PLAIN, 1);
  if (with_line)
    config_msg(ctx_, pos, CONFIG_MSG_ERROR, "line %d: %s", line, what.c_str());
  else
    config_msg(ctx_, pos, CONFIG_MSG_ERROR, "%s", what.c_str());
}

// The line is taken before the action runs. The statement counts as finished even when its number
// is refused.
void cfg_parser::finish(const cfg_statement& s) {
  int line = scanner_.line();
  // Only the last argument can be a number; every row puts it last.
  const cfg_token& last = args_[s.nargs - 1];
  tokens_ = 0;
  ++finished_;
  // The number reaches the statement with its written magnitude and sign, or
  // the statement is refused with the limit the number passes.
  int64_t number = 0;
  // A number argument is checked against the row's sign first. A refusal records its message with
  // the line and skips the action.
  if (last.kind == CFG_TOK_NUMBER) {
    std::string why;
    std::string_view shown(last.text);
    if (shown.size() > kShownDigits) shown = shown.substr(0, kShownDigits);
    // E.g. "MaxLogs -5" passes its signed row, while "Debug -5" is refused with "negative number
    // not allowed: -5 (min: 0)".
    if (!config_number_value(last.number, shown, s.sign, &number, &why)) {
      error(why);
      return;
    }
  }
  int unit = CONFIG_UNIT_PLAIN;
  if (s.unit == U_BYTES) unit = CONFIG_UNIT_BYTES;
  // E.g. "StripeBreadth 16" is recorded in blocks and "StripeBreadth 64K" in bytes. A hexadecimal
  // number has scale 1, so it counts as blocks.
  if (s.unit == U_SCALE) unit = last.number.scale == 1 ? CONFIG_UNIT_BLOCKS : CONFIG_UNIT_BYTES;
  // When config_source_begin returns false, the action is not run.
  if (!config_source_begin(ctx_, line, nullptr, nullptr, unit, 1)) return;
  parse_env env{ctx_, args_, scanner_.section_kind(), &stripe_groups_, s.token, number};
  // A refused value has recorded its message; the statement is dropped.
  (void)s.act(env);
}

void cfg_parser::run() {
  // All counters are reset, so each run starts with an empty stack and gives the first stripe
  // group index 0.
  scanner_.reset();
  finished_ = 0;
  tokens_ = 0;
  stripe_groups_ = 0;
  stopped_ = false;
  cfg_token start = scanner_.next();
  (void)start;
  // The stack starts with the initial state and the start token.
  const cfg_statement* cur = nullptr;
  // cur is the statement being collected (null between statements), and argi is the position of
  // its next argument.
  int argi = 0;
  while (!stopped_) {
    cfg_token t = scanner_.next();
    if (t.kind == CFG_TOK_END) {
      // A failed read ends the parse without adding a syntax error.
      if (scanner_.read_failed()) break;
      // At the end of the text, a statement still waiting for its strategy gets "Bad allocation
      // strategy" without a line. Any other unfinished statement gets "syntax error", and so does
      // a text in which no statement, good or bad, was finished, such as an empty one.
      if (cur != nullptr && cur->args[argi] == A_ALLOC) {
        error(kBadStrategy, false);
        error_statement();
      } else if (cur != nullptr || finished_ == 0) {
        error(kSyntaxError);
        error_statement();
      }
      break;
    }
    if (t.kind == CFG_TOK_TOO_LONG) {
      // A token that is too long drops the statement it was in, and the next token starts a new
      // statement.
      error("value too long (max " + std::to_string(CONFIG_TOKEN_MAX) + " characters)");
      error_statement();
      cur = nullptr;
      continue;
    }
    if (cur == nullptr) {
      // A token that starts no statement records a syntax error and is skipped; the token after it
      // is tried as the start of a statement.
      cur = statement_for(t);
      if (cur == nullptr) {
        error(kSyntaxError);
        error_statement();
        continue;
      }
      // The starting keyword takes a stack entry of its own.
      if (!push()) break;
      argi = 0;
      continue;
    }
    // A matching argument is stored at its position; the last one completes the statement and runs
    // its action.
    if (matches(cur->args[argi], t)) {
      if (!push()) break;
      args_[argi++] = std::move(t);
      if (argi == cur->nargs) {
        finish(*cur);
        cur = nullptr;
      }
      continue;
    }
    // Example: "AllocationStrategy" followed by "Status Up". Status gives "Bad allocation
    // strategy" and is consumed. Then "Up" starts no statement, which adds a syntax error.
    if (cur->args[argi] == A_ALLOC && statement_for(t) != nullptr) {
      // The strategy is missing: the next statement's keyword is lost too.
      error(kBadStrategy, false);
    } else {
      error(kSyntaxError);
    }
    // Every mismatch consumes the offending token, which is not tried again as the start of a
    // statement.
    error_statement();
    cur = nullptr;
  }
}
