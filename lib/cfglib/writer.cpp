// The text format's generate and write operations.
#include "cfglib/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "cfglib/keywords.h"
#include "cfglib/numbers.h"
#include "cfglib/parse.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// The characters a bare word may contain; a name holding anything else must be quoted or, for
// paths, carry a separator.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// True when text, written bare, scans back as a word in the scanner state:
// letters, digits, "_", "." and "-" that make no number and no keyword.
bool bare_word(const std::string& text, int state) {
  // An empty name cannot be a bare word, and a name longer than CONFIG_TOKEN_MAX is too long for
  // any token.
  if (text.empty() || text.size() > CONFIG_TOKEN_MAX) return false;
  for (char c : text)
    if (!word_char(c)) return false;
  // A leading minus is skipped so that signed numbers are recognised too: "-12" gives start 1 and
  // i 3, equal to the size, so it is rejected as a number.
  size_t i = (text[0] == '-') ? 1 : 0;
  size_t start = i;
  while (i < text.size() && digit(text[i])) ++i;
  bool digits = i > start;
  if (digits && i == text.size()) return false;                      // number
  // A digit run followed by exactly one unit letter reads as a sized number: "16K" has i 2 and
  // size 3, so it is rejected, while "16KB" passes this test.
  if (digits && i + 1 == text.size() && strchr("KMGTkmgt", text[i])) return false;  // 16K
  // A "0x" prefix followed only by hex digits reads as a hex number ("0x1f" is rejected); "0x"
  // alone skips this test and goes on to the keyword lookup.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    bool hex = true;
    for (size_t k = 2; k < text.size() && hex; ++k)
      hex = digit(text[k]) || strchr("abcdefABCDEF", text[k]) != nullptr;
    if (hex) return false;
  }
  // A nonzero result means the text is a keyword in this scanner state, so such a name is quoted
  // instead of written bare.
  return cfg_keyword_lookup(state, text) == 0;
}

// True when "text" between double quotes scans back to text: a backslash
// always takes the next character with it, and an unescaped quote would end
// the text early.
bool quotable(const std::string& text) {
  // No empty check is needed here: an empty name is written as "" and scans back as empty text.
  if (text.size() > CONFIG_TOKEN_MAX) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash consumes the character after it, so "a\"b" stays inside the quotes, while a
    // trailing backslash such as "abc\" would escape the closing quote and is refused.
    if (text[i] == '\\') {
      if (i + 1 == text.size()) return false;
      ++i;
    } else if (text[i] == '"' || text[i] == '\0') {
      return false;
    }
  }
  return true;
}

// True when text scans back as a path token.
bool path_token(const std::string& text) {
  // Besides the word characters a path may hold "/", ":" and "\", and it needs at least one of
  // them: "tmp" is refused while "/tmp" is accepted.
  if (text.empty() || text.size() > CONFIG_TOKEN_MAX) return false;
  bool separator = false;
  for (char c : text) {
    bool sep = c == '/' || c == ':' || c == '\\';
    if (!word_char(c) && !sep) return false;
    separator |= sep;
  }
  return separator;
}

// A number as its statement reads it back: an unsigned one (0 .. 2^64-1, kept
// as its bit pattern) without a sign, a signed one with it; sized, with the
// largest of G, M and K that divides its magnitude exactly.
std::string number_text(int64_t value, config_sign sign, bool sized) {
  // Unsigned statements print the bit pattern, so -1 becomes 18446744073709551615; signed ones
  // print a minus sign and the magnitude.
  const bool negative = sign != CONFIG_UNSIGNED && value < 0;
  // Negating in uint64_t keeps INT64_MIN exact: its magnitude comes out as 9223372036854775808
  // with no signed overflow.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const char* suffix = "";
  // Zero stays "0", since every unit would divide it.
  if (sized && magnitude != 0) {
    static const struct {
      unsigned shift;
      const char* suffix;
    } kUnits[] = {{30, "G"}, {20, "M"}, {10, "K"}};
    for (const auto& u : kUnits) {
      // The units are tried from largest to smallest: 3145728 is not a multiple of 2^30 but is
      // 3·2^20, giving "3M"; 1536 is no multiple of 1024 and stays "1536".
      if (magnitude % (uint64_t{1} << u.shift) == 0) {
        magnitude >>= u.shift;
        suffix = u.suffix;
        break;
      }
    }
  }
  return (negative ? "-" : "") + std::to_string(magnitude) + suffix;
}

constexpr config_sign U = CONFIG_UNSIGNED;
constexpr config_sign S = CONFIG_SIGNED;

// Writes the sections into one text buffer in a fixed order (globals, disk types, disks, stripe
// groups) and remembers whether any value had to be refused.
class generator {
 public:
  generator(config_context* ctx, config_text_buffer* buf) : ctx_(ctx), buf_(buf) {}

  // False when a value cannot be written (its message recorded).
  bool run() {
    globals();
    disk_types();
    disks();
    stripe_groups();
    return ok_;
  }

 private:
  // The append status is ignored here; a full or failed buffer is detected afterwards through
  // config_text_failed.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    config_text_vappend(buf_, format, args);
    va_end(args);
  }

  // A name as a bare word when it scans back as one, else quoted.
  std::string word(const char* what, const std::string& text, int state) {
    if (bare_word(text, state)) return text;
    if (quotable(text)) return "\"" + text + "\"";
    refuse(what, text);
    return {};
  }

  void refuse(const char* what, const std::string& text) {
    // Only the first refusal records a message.
    if (!ok_) return;
    ok_ = false;
    config_msg(ctx_, nullptr, CONFIG_MSG_ERROR,
               "Unable to write %s '%s': the configuration language cannot express it", what,
               text.c_str());
  }

  static const char* yes_no(const config_bool& b) { return b.value ? "Yes" : "No"; }

  void yes_no_line(const char* keyword, const config_bool& b) {
    // Unset booleans produce no line and read back as unset.
    if (b.is_set()) line("%s %s\n", keyword, yes_no(b));
  }
  // Numbers with the sign their statement reads (unsigned unless given).
  void number_line(const char* keyword, const config_int& v, config_sign sign = U) {
    if (v.is_set()) line("%s %s\n", keyword, number_text(v.value, sign, false).c_str());
  }
  void size_line(const char* keyword, const config_int& v, config_sign sign = U) {
    if (v.is_set()) line("%s %s\n", keyword, number_text(v.value, sign, true).c_str());
  }
  // Bytes with their size text, blocks as the plain number.
  void unit_line(const char* keyword, const config_int& v, config_sign sign = U) {
    if (!v.is_set()) return;
    if (v.source->unit == CONFIG_UNIT_BYTES)
      size_line(keyword, v, sign);
    else
      number_line(keyword, v, sign);
  }
  // An octal creation mode, with its sign.
  void mode_line(const char* keyword, const config_int& v) {
    if (!v.is_set()) return;
    const bool negative = v.value < 0;
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(v.value) : static_cast<uint64_t>(v.value);
    line("%s %s0%" PRIo64 "\n", keyword, negative ? "-" : "", magnitude);
  }
  void path_line(const char* keyword, const config_string& s, bool skip_empty) {
    // With skip_empty false an empty set path reaches path_token, which refuses it.
    if (!s.is_set() || (skip_empty && s.text.empty())) return;
    if (!path_token(s.text)) {
      refuse(keyword, s.text);
      return;
    }
    line("%s %s\n", keyword, s.text.c_str());
  }

  void globals() {
    config_context* c = ctx_;
    line("# Globals\n\n");
    if (c->ABMFreeLimit.is_set()) line("ABMFreeLimit %s\n", c->ABMFreeLimit.value ? "yes" : "no");
    if (c->AllocationStrategy.is_set()) {
      // Index 0 prints "BAD!", and any value outside 0..3 prints "Invalid".
      static const char* const names[] = {"BAD!", "Round", "Fill", "Balance"};
      int64_t v = c->AllocationStrategy.value;
      line("AllocationStrategy %s\n", (v >= 0 && v <= 3) ? names[v] : "Invalid");
    }
    if (c->HaFsType.is_set()) {
      static const char* const names[] = {"HaUnmonitored", "HaShared", "HaManaged", "HaUnmanaged"};
      int64_t v = c->HaFsType.value;
      line("HaFsType %s\n", (v >= 0 && v <= 3) ? names[v] : "BadHaType");
    }
    yes_no_line("FileLocks", c->FileLocks);
    number_line("BrlResyncTimeout", c->BrlResyncTimeout);
    size_line("BufferCacheSize", c->BufferCacheSize);
    path_line("XrRootDir", c->XrRootDir, false);
    yes_no_line("DataMigration", c->DataMigration);
    number_line("DataMigrationThreadPoolSize", c->DataMigrationThreadPoolSize);
    // Debug is written as the hexadecimal bit pattern of the stored value.
    if (c->Debug.is_set()) line("Debug 0x%" PRIx64 "\n", static_cast<uint64_t>(c->Debug.value));
    yes_no_line("DirWarp", c->DirWarp);
    if (c->ExtentCountThreshold.is_set()) {
      // Held encoded after validation: bit 15 marks whole KiB.
      int64_t v = c->ExtentCountThreshold.value;
      // An encoded 32768 | 5 becomes 5 * 1024 = 5120, which number_text writes as "5K"; a value
      // without bit 15, such as 300, is written as "300".
      if (v & 32768) v = (v & 32767) * 1024;
      line("ExtentCountThreshold %s\n", number_text(v, U, true).c_str());
    }
    yes_no_line("EnableSpotlight", c->EnableSpotlight);
    // Written when they differ from their defaults, so that a rewritten file
    // keeps them; a file that leaves them at their defaults gains no line.
    if (c->EnforceACLs.is_set() && c->EnforceACLs.value) yes_no_line("EnforceACLs", c->EnforceACLs);
    yes_no_line("ForcePerfectFit", c->ForcePerfectFit);
    size_line("FsBlockSize", c->FsBlockSize);
    // Only a nonzero FsCapacityThreshold is written.
    if (c->FsCapacityThreshold.is_set() && c->FsCapacityThreshold.value)
      number_line("FsCapacityThreshold", c->FsCapacityThreshold);
    yes_no_line("GlobalSuperUser", c->GlobalSuperUser);
    size_line("InodeCacheSize", c->InodeCacheSize);
    unit_line("InodeExpandMin", c->InodeExpandMin);
    unit_line("InodeExpandInc", c->InodeExpandInc);
    unit_line("InodeExpandMax", c->InodeExpandMax);
    size_line("InodeDeleteMax", c->InodeDeleteMax);
    unit_line("InodeStripeWidth", c->InodeStripeWidth);
    size_line("JournalSize", c->JournalSize);
    number_line("MaxConnections", c->MaxConnections);
    size_line("MaxLogSize", c->MaxLogSize);
    number_line("MaxLogs", c->MaxLogs, S);
    unit_line("PerfectFitSize", c->PerfectFitSize);
    yes_no_line("RemoteNotification", c->RemoteNotification);
    yes_no_line("ReservedSpace", c->ReservedSpace);
    yes_no_line("FSMRealtime", c->FSMRealtime);
    yes_no_line("FSMMemlock", c->FSMMemlock);
    yes_no_line("Blocklets", c->Blocklets);
    // Written even when unset, as a signed number.
    line("OpHangLimitSecs %s\n", number_text(c->OpHangLimitSecs.value, S, false).c_str());
    yes_no_line("Quotas", c->Quotas);
    yes_no_line("RestoreJournal", c->RestoreJournal);
    path_line("RestoreJournalDir", c->RestoreJournalDir, true);
    number_line("RestoreJournalMaxHours", c->RestoreJournalMaxHours);
    number_line("RestoreJournalMaxMB", c->RestoreJournalMaxMB);
    unit_line("StripeAlignSize", c->StripeAlignSize, S);
    size_line("TrimOnClose", c->TrimOnClose);
    number_line("ThreadPoolSize", c->ThreadPoolSize);
    mode_line("UnixDirectoryCreationModeOnWindows", c->UnixDirectoryCreationModeOnWindows);
    yes_no_line("UnixIdFabricationOnWindows", c->UnixIdFabricationOnWindows);
    mode_line("UnixFileCreationModeOnWindows", c->UnixFileCreationModeOnWindows);
    number_line("UnixNobodyUidOnWindows", c->UnixNobodyUidOnWindows, S);
    number_line("UnixNobodyGidOnWindows", c->UnixNobodyGidOnWindows, S);
    yes_no_line("WindowsSecurity", c->WindowsSecurity);
    yes_no_line("EventFiles", c->EventFiles);
    path_line("EventFileDir", c->EventFileDir, true);
    yes_no_line("AllocSessionReservation", c->AllocSessionReservation);
  }

  void disk_types() {
    line("# Disk Types\n\n");
    for (const auto& dt : ctx_->disk_types) {
      line("[DiskType %s]\n", word("disk type", dt.name.text, CFG_STATE_DISKTYPE).c_str());
      // Sectors is written for every disk type whether set or not.
      line("Sectors %s\n", number_text(dt.Sectors.value, U, false).c_str());
      number_line("SectorSize", dt.SectorSize);
    }
  }

  void disks() {
    line("# Disks\n\n");
    for (const auto& d : ctx_->disks) {
      line("[Disk %s]\n", word("disk", d.name.text, CFG_STATE_DISK).c_str());
      line("Type %s\n", word("disk type", d.type_name.text, CFG_STATE_DISK).c_str());
      // A disk's Status is always written, in capitals, unlike a stripe group's, which is written
      // only when set.
      line("Status %s\n", d.Status.value ? "UP" : "DOWN");
    }
  }

  void stripe_groups() {
    line("# Stripe Groups\n\n");
    for (const auto& sg : ctx_->stripe_groups) {
      line("[StripeGroup %s]\n", word("stripe group", sg.name.text, CFG_STATE_STRIPEGROUP).c_str());
      if (sg.Status.is_set()) line("Status %s\n", sg.Status.value ? "Up" : "Down");
      unit_line("StripeBreadth", sg.StripeBreadth);
      // Metadata, Journal and Exclusive are always written for every group.
      line("Metadata %s\n", yes_no(sg.Metadata));
      line("Journal %s\n", yes_no(sg.Journal));
      line("Exclusive %s\n", yes_no(sg.Exclusive));
      if (sg.Read.is_set()) line("Read %s\n", sg.Read.value ? "Enabled" : "Disabled");
      if (sg.Write.is_set()) line("Write %s\n", sg.Write.value ? "Enabled" : "Disabled");
      number_line("Rtmb", sg.Rtmb);
      number_line("Rtios", sg.Rtios);
      number_line("RtmbReserve", sg.RtmbReserve);
      number_line("RtiosReserve", sg.RtiosReserve);
      number_line("RtTokenTimeout", sg.RtTokenTimeout);
      if (sg.MultiPathMethod.is_set()) {
        static const char* const names[] = {"Rotate", "Static", "Sticky", "Balance", "Cycle"};
        int64_t v = sg.MultiPathMethod.value;
        // Values outside 0..4 print "Invalid".
        line("MultiPathMethod %s\n", (v >= 0 && v <= 4) ? names[v] : "Invalid");
      }
      for (const config_disk* d : sg.nodes)
        line("Node %s %" PRId64 "\n", word("disk", d->name.text, CFG_STATE_STRIPEGROUP).c_str(),
             d->index.value);
      // In list order, newest first: the reverse of the text they came from,
      // so reading the text back reverses the list.
      for (const config_affinity& a : sg.affinities)
        line("Affinity %s\n", word("affinity", a.name, CFG_STATE_STRIPEGROUP).c_str());
      // A blank line ends each stripe group.
      line("\n");
    }
  }

  config_context* ctx_;
  config_text_buffer* buf_;
  bool ok_ = true;
};

}  // namespace

// *out is cleared first, so every failure path leaves it null.
int config_text_generate(char** out, config_context* ctx) {
  *out = nullptr;
  config_text_buffer* buf =
      config_text_buffer_new(CONFIG_TEXT_INITIAL, CONFIG_TEXT_GROWTH, CONFIG_TEXT_MAX_GROWTHS);
  if (buf == nullptr) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Enable to allocate memory for config\n");
    return W_ENOMEM;
  }
  bool ok;
  // Building the std::string pieces can throw std::bad_alloc; the buffer is freed before the error
  // is returned.
  try {
    generator g(ctx, buf);
    ok = g.run();
  } catch (const std::bad_alloc&) {
    config_text_buffer_free(buf);
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Enable to allocate memory for config\n");
    return W_ENOMEM;
  }
  // A refused value has already recorded its message, so only the code is returned.
  if (!ok) {
    config_text_buffer_free(buf);
    return W_EINVAL;
  }
  // A buffer marked failed gives W_E2BIG whether the growth limit was reached or memory ran out.
  if (config_text_failed(buf)) {
    config_text_buffer_free(buf);
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Config file too large, output truncated\n");
    return W_E2BIG;
  }
  // The size counts the terminator, so strlen of the copy equals the generated length.
  size_t size = config_text_size(buf);
  char* text = static_cast<char*>(malloc(size));
  if (text == nullptr) {
    config_text_buffer_free(buf);
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Enable to allocate memory for config\n");
    return W_ENOMEM;
  }
  config_text_copy(buf, text, size);
  config_text_buffer_free(buf);
  *out = text;
  return 0;
}

int config_text_write(int fd, config_context* ctx) {
  char* text = nullptr;
  int rc = config_text_generate(&text, ctx);
  if (rc != 0) return rc;
  // Returns 1 if generation reports success but hands back no text.
  if (text == nullptr) return 1;
  size_t left = strlen(text);
  const char* p = text;
  int short_writes = 0;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      int err = errno;
      int status = winsim::crt_errno_from_linux(err);
      // An interrupted write is retried without counting as a short write.
      if (status == W_EINTR) continue;
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to write config file: %s", strerror(err));
      free(text);
      return status;
    }
    // One short write is tolerated and the rest is retried; a second fails. For example, 100 of
    // 300 bytes written, then 150 of the remaining 200, returns -1. A write that finishes the
    // remainder never counts.
    if (static_cast<size_t>(n) < left && ++short_writes > 1) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to write config file: short write");
      free(text);
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  free(text);
  return 0;
}
