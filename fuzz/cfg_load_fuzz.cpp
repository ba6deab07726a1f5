// Fuzz target of the run-time loader: for any text that the configuration
// library parses and validates cleanly in the server's, the labeler's or the
// check pass's load mode, the loader applies it in that mode, and every
// run-time variable and table entry set from a number holds the number
// written in the text, re-read here from the statement's own characters
// (exactly, beyond 64 bits too), through the language's conversion of it
// (sizes in bytes as whole blocks, the buffer cache rounded down to a power
// of two, the defaults and derived values of the load): never a cut,
// wrapped, saturated or sign-changed one. (A text that does not validate is
// refused by the loader's own parse, which is the same; the tests show
// that.) Nothing ends the process but a difference.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/keywords.h"
#include "cfglib/parse.h"
#include "cfglib/scanner.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

void quiet_syslog(int, const char*, ...) {}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

std::string show(i128 v) {
  u128 m = v < 0 ? u128(-v) : u128(v);
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return (v < 0 ? "-" : "") + s;
}

int g_mode = 0;

// Stops on the first run-time value that differs from the text's.
void same(const std::string& what, i128 loaded, i128 expected) {
  if (loaded == expected) return;
  fprintf(stderr, "mode %d: %s loads as %s, the text gives %s\n", g_mode, what.c_str(),
          show(loaded).c_str(), show(expected).c_str());
  abort();
}

// A number as written: its value (saturated far beyond 64 bits, where no
// limit of the language lies) and whether it had a size suffix.
struct number {
  i128 value = 0;
  bool bytes = false;
  bool set = false;
};

// Re-reads a number token's characters: an optional sign, "0x" and hex
// digits, or digits (octal after a leading 0, up to the first digit that is
// not) with an optional K, M, G or T suffix.
number reread(const std::string& t) {
  number n;
  n.set = true;
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  unsigned base = 10;
  if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (t.size() > i + 1 && t[i] == '0') {
    base = 8;
  }
  const i128 kFar = i128{1} << 100;
  i128 v = 0;
  bool stop = false;  // an octal number's digits end at its first 8 or 9
  for (; i < t.size(); ++i) {
    const char c = t[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : 99;
    const bool digit = base == 16 ? d < 16 : (c >= '0' && c <= '9');
    if (!digit) break;  // the suffix, if any
    if (stop || d >= static_cast<int>(base)) {
      stop = true;
      continue;
    }
    if (v < kFar) v = v * base + d;
  }
  if (i < t.size()) {
    int shift = 0;
    switch (t[i]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: break;
    }
    if (shift != 0) {
      n.bytes = true;
      if (v < kFar) v <<= shift;
    }
  }
  n.value = negative ? -v : v;
  return n;
}

// The numbers of the statements in effect, by statement, as the text gives
// them (the last statement of a kind wins, as the setters overwrite).
struct group_numbers {
  std::map<int, number> by_keyword;
  int nodes = 0;
};
struct text_numbers {
  std::map<int, number> globals;
  number perfect_fit;  // also set by the first InodeExpandMin, when not yet set
  std::vector<std::map<int, number>> disk_types;
  std::vector<group_numbers> groups;
  std::vector<std::pair<std::string, number>> nodes;  // disk name, index
};

// Walks the statements of a text that validated (so every token belongs to
// a statement) and keeps the number each one wrote.
text_numbers read_numbers(const uint8_t* data, size_t size) {
  text_numbers out;
  config_context* scratch = nullptr;
  if (config_context_new(&scratch, 0) != 0) abort();
  cfg_memory_input in(reinterpret_cast<const char*>(data), size);
  cfg_scanner scanner(&in, scratch);
  scanner.reset();
  scanner.next();  // the start token
  int section = 0;
  for (cfg_token t = scanner.next(); t.kind != CFG_TOK_END; t = scanner.next()) {
    if (t.kind == CFG_TOK_LBRACK) {
      cfg_token head = scanner.next();
      scanner.next();  // the name
      scanner.next();  // "]"
      section = head.keyword;
      if (section == KW_DiskType) out.disk_types.emplace_back();
      if (section == KW_StripeGroup) out.groups.emplace_back();
      continue;
    }
    const int keyword = t.keyword;
    std::string name;
    if (keyword == KW_Node) name = scanner.next().text;
    cfg_token arg = scanner.next();
    if (arg.kind != CFG_TOK_NUMBER) continue;
    number n = reread(arg.text);
    if (keyword == KW_Node) {
      out.nodes.emplace_back(name, n);
      ++out.groups.back().nodes;
    } else if (section == KW_DiskType) {
      out.disk_types.back()[keyword] = n;
    } else if (section == KW_StripeGroup) {
      out.groups.back().by_keyword[keyword] = n;
    } else if (section == 0) {
      out.globals[keyword] = n;
      if (keyword == TK_PerfectFitSize) out.perfect_fit = n;
      if (keyword == TK_InodeExpandMin && n.value != 0 && !out.perfect_fit.set) out.perfect_fit = n;
    }
  }
  config_context_free(scratch);
  return out;
}

number get(const std::map<int, number>& m, int keyword) {
  auto it = m.find(keyword);
  return it == m.end() ? number{} : it->second;
}

// A size kept in blocks: bytes (a suffix) in whole blocks.
i128 blocks(const number& n, i128 bs) { return n.bytes ? n.value / bs : n.value; }

void compare_globals(const text_numbers& t) {
  auto g = [&](int keyword) { return get(t.globals, keyword); };
  const number fbs = g(TK_FsBlockSize);
  const i128 bs = fbs.set ? fbs.value : 4096;
  same("FsBlockSize", FsBlockSize, bs);

  const struct {
    const char* name;
    int keyword;
    const int32_t* loaded;
  } plain[] = {
      {"BrlResyncTimeout", TK_BrlResyncTimeout, &BrlResyncTimeout},
      {"DataMigrationThreadPoolSize", TK_DataMigrationThreadPoolSize, &DataMigrationThreadPoolSize},
      {"FsCapacityThreshold", TK_FsCapacityThreshold, &FsCapacityThreshold},
      {"InodeCacheSize", TK_InodeCacheSize, &InodeCacheSize},
      {"MaxConnections", TK_MaxConnections, &MaxConnections},
      {"MaxLogSize", TK_MaxLogSize, &MaxLogSize},
      {"MaxLogs", TK_MaxLogs, &MaxLogs},
      {"OpHangLimitSecs", TK_OpHangLimitSecs, &OpHangLimitSecs},
      {"RestoreJournalMaxHours", TK_RestoreJournalMaxHours, &RestoreJournalMaxHours},
      {"RestoreJournalMaxMB", TK_RestoreJournalMaxMB, &RestoreJournalMaxMB},
      {"ThreadPoolSize", TK_ThreadPoolSize, &ThreadPoolSize},
      {"UnixDirectoryCreationModeOnWindows", TK_UnixDirectoryCreationModeOnWindows,
       &UnixDirectoryCreationModeOnWindows},
      {"UnixFileCreationModeOnWindows", TK_UnixFileCreationModeOnWindows,
       &UnixFileCreationModeOnWindows},
      {"UnixNobodyUidOnWindows", TK_UnixNobodyUidOnWindows, &UnixNobodyUidOnWindows},
      {"UnixNobodyGidOnWindows", TK_UnixNobodyGidOnWindows, &UnixNobodyGidOnWindows},
  };
  for (const auto& p : plain)
    if (g(p.keyword).set) same(p.name, *p.loaded, g(p.keyword).value);

  // Rounded down to a power of two.
  if (g(TK_BufferCacheSize).set) {
    i128 v = g(TK_BufferCacheSize).value;
    while (v > 0 && (v & (v - 1)) != 0) v &= v - 1;
    same("BufferCacheSize", BufferCacheSize, v);
  }
  // A mask of 32 bits.
  if (g(TK_Debug).set) same("Debug", static_cast<uint32_t>(Debug), g(TK_Debug).value);
  // Whole KiB with bit 15 set from 32 KiB on.
  if (g(TK_ExtentCountThreshold).set) {
    i128 v = g(TK_ExtentCountThreshold).value;
    same("ExtentCountThreshold", ExtentCountThreshold, v >= 32768 ? ((v >> 10) | 32768) : v);
  }
  if (g(TK_TrimOnClose).set) same("TrimOnClose", TrimOnClose, g(TK_TrimOnClose).value);
  same("PerfectFitSize", PerfectFitSize, t.perfect_fit.set ? blocks(t.perfect_fit, bs) : 8);
  same("InodeStripeWidth", InodeStripeWidth,
       g(TK_InodeStripeWidth).set ? blocks(g(TK_InodeStripeWidth), bs) : 0);
  // Always bytes; at least 40 blocks.
  {
    const number js = g(TK_JournalSize);
    i128 b = (js.set ? js.value : 4194304) / bs;
    same("JournalSize", JournalSize, b < 40 ? 40 : b);
  }

  // The expansion values survive only when all three are given and are not
  // one of the old default sets; the loader's defaults when Min or Max is 0.
  const number mn = g(TK_InodeExpandMin), inc = g(TK_InodeExpandInc), mx = g(TK_InodeExpandMax);
  i128 emin = 0, einc = 0, emax = 0;
  if (mn.set && inc.set && mx.set) {
    const bool old_bytes = mn.bytes && inc.bytes && mx.bytes && mn.value == 32768 &&
                           inc.value == 131072 && mx.value == 8388608;
    const bool old_blocks = !mn.bytes && !inc.bytes && !mx.bytes && mn.value == 8 &&
                            inc.value == 32 && mx.value == 2048;
    if (!old_bytes && !old_blocks) {
      emin = blocks(mn, bs);
      einc = blocks(inc, bs);
      emax = blocks(mx, bs);
    }
  }
  if (emin == 0 || emax == 0) {
    emin = 8;
    einc = 32;
    emax = 2048;
  }
  same("InodeExpandMin", InodeExpandMin, emin);
  same("InodeExpandInc", InodeExpandInc, einc);
  same("InodeExpandMax", InodeExpandMax, emax);
  i128 delete_max = g(TK_InodeDeleteMax).set ? g(TK_InodeDeleteMax).value : 0;
  if (delete_max == 0 && g_mode != CFG_MODE_WIZARD) delete_max = 10 * emax;
  same("InodeDeleteMax", InodeDeleteMax, delete_max);

  // Written: its blocks. Not written (or -1): the largest breadth of the
  // groups that count, or 0 with a session reservation.
  const number sas = g(TK_StripeAlignSize);
  if (sas.set && sas.value != -1) {
    same("StripeAlignSize", StripeAlignSize, blocks(sas, bs));
  } else {
    i128 expected = 0;
    if (alloc_session_blocks == 0) {
      for (size_t i = 0; i < t.groups.size(); ++i) {
        const part_entry_t& p = PartTable[i];
        if ((g_mode == CFG_MODE_SERVER && sg_is_meta_only(&p.flags)) || (p.flags & PG_DOWN))
          continue;
        const number b = get(t.groups[i].by_keyword, KW_StripeBreadth);
        const i128 breadth = b.set ? blocks(b, bs) : 16;
        if (breadth > expected) expected = breadth;
      }
    }
    same("StripeAlignSize (automatic)", StripeAlignSize, expected);
  }
}

// The rate rule: I/Os per second from an MB/s amount over one stripe, or
// the I/O rate when that is smaller (or the amount gives none).
i128 rate_rule(i128 mb, i128 ios, i128 stripe) {
  i128 rate = mb != 0 ? mb * 1048576 / stripe : 0;
  if (ios != 0 && (rate == 0 || rate > ios)) rate = ios;
  return rate;
}

void compare_tables(const text_numbers& t) {
  const number fbs = get(t.globals, TK_FsBlockSize);
  const i128 bs = fbs.set ? fbs.value : 4096;
  same("NumDiskTypes", NumDiskTypes, static_cast<i128>(t.disk_types.size()));
  for (size_t i = 0; i < t.disk_types.size(); ++i) {
    const number sectors = get(t.disk_types[i], KW_Sectors);
    const number size = get(t.disk_types[i], KW_SectorSize);
    if (sectors.set) same("disk type sectors", UnitTypeTable[i].sectors, sectors.value);
    same("disk type sector size", UnitTypeTable[i].sectorsize,
         size.set && size.value != 0 ? size.value : 512);
  }
  same("NumParts", NumParts, static_cast<i128>(t.groups.size()));
  for (size_t i = 0; i < t.groups.size(); ++i) {
    const part_entry_t& p = PartTable[i];
    const auto& k = t.groups[i].by_keyword;
    const number b = get(k, KW_StripeBreadth);
    const i128 breadth = b.set ? blocks(b, bs) : 16;
    same("StripeBreadth", p.stripe_breadth, breadth);
    same("group disks", p.num_disks, t.groups[i].nodes);
    const i128 stripe = breadth * t.groups[i].nodes * bs;
    const i128 limit = rate_rule(get(k, KW_Rtmb).value, get(k, KW_Rtios).value, stripe);
    same("realtime limit", p.rt_limit, limit);
    i128 reserve = 0;
    if (limit != 0) {
      reserve = rate_rule(get(k, KW_RtmbReserve).value, get(k, KW_RtiosReserve).value, stripe);
      const i128 minimum = stripe > 1048576 ? 1 : 1048576 / stripe;
      if (reserve < minimum) reserve = minimum;
    }
    same("realtime reserve", p.rt_reserve, reserve);
    const i128 timeout = get(k, KW_RtTokenTimeout).value;
    same("realtime token timeout", p.rt_token_timeout, timeout != 0 ? timeout * 1000000 : 1500000);
  }
  for (const auto& node : t.nodes) {
    int i = 0;
    while (i < NumDisks && node.first != DiskTable[i].name) ++i;
    if (i == NumDisks) {
      fprintf(stderr, "mode %d: disk %s of a Node line is not in the table\n", g_mode,
              node.first.c_str());
      abort();
    }
    same("Node index of " + node.first, DiskTable[i].pg_position, node.second.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kModes[] = {CFG_MODE_SERVER, CFG_MODE_WIZARD, CFG_MODE_CHECK};
  lib_hooks.syslog_hook = quiet_syslog;
  const int mode = kModes[size > 0 ? data[0] % 3 : 0];
  g_mode = mode;
  int fd = memfd_create("cfg", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!write_all(fd, data, size)) {
    close(fd);
    return 0;
  }

  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) {
    close(fd);
    return 0;
  }
  const int parsed = parse_config_fd(ctx, mode, lib_settings.fs_name, nullptr, fd);
  config_context_free(ctx);
  if (parsed != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return 0;
  }
  char* messages = nullptr;
  const int loaded = cfg_load_fd(mode, fd, &messages, nullptr);
  close(fd);
  if (loaded != 0) {
    fprintf(stderr, "mode %d: the text validates but does not load\n%s\n", mode,
            messages ? messages : "(no messages)");
    abort();
  }
  free(messages);
  const text_numbers numbers = read_numbers(data, size);
  compare_globals(numbers);
  compare_tables(numbers);
  return 0;
}
