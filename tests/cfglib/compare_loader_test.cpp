// The comparison of a new configuration with the existing one, checked
// against what the run-time loader builds from each: random old/new pairs
// (disks swapped, traded between groups, replaced, appended, removed, of
// another size; breadths in every form; block sizes; groups added, removed,
// renamed; the journal moved; Node lines reordered; small file systems that
// the server loads with a warning), each side loaded as the server loads it.
// Whenever the two layouts differ (a group's name, flags, breadth in blocks
// or disk at any Node index with its usable blocks; the set of groups; the
// journal's group) the comparison must say something; when they are equal it
// must not ask for a new file system.
//
// XRFS_COMPARE_CASES sets the number of pairs (a short fixed run by default);
// XRFS_COMPARE_SEED the first seed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "cfglib/compare.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "support/sweep_run.h"
#include "support/test_env.h"

namespace {

using cfgtest::context;

const char kFs[] = "difffs";

// ---- The configurations the pairs are made of ----

struct group {
  std::string name;
  bool metadata = false;
  bool journal = false;
  std::string breadth;       // as written (breadth_text)
  std::vector<std::string> disks;  // by Node index
  bool reversed = false;     // Node lines written last index first
};

// The disk types every configuration declares: one size, three quarters of
// it, and a few sectors more (as many blocks, or one or two more, as the
// block size and the breadth round it).
const char* const kTypes[] = {"dt", "dh", "dx"};

struct config {
  int block_size = 4096;
  bool small = false;         // data below the reserved-space threshold
  bool reserved_written = false;
  std::vector<group> groups;
  std::map<std::string, std::string> type_of;  // disk -> disk type
  std::string journal = "16M";  // JournalSize as written
};

// JournalSize texts: 16 MiB in its spellings, a byte more (as many blocks),
// and 4 KiB more (one more block of 4 KiB, as many of a larger block size).
const char* const kJournals[] = {"16M", "16384K", "16777216", "16777217", "16781312"};

// The breadth of blocks of bs bytes in one of its spellings: plain, octal,
// hexadecimal, or bytes with a K, M or G suffix (either case) when whole.
std::string breadth_text(uint64_t blocks, int bs, int form) {
  const uint64_t bytes = blocks * static_cast<uint64_t>(bs);
  char out[64];
  switch (form % 7) {
    case 1:
      snprintf(out, sizeof out, "0%llo", static_cast<unsigned long long>(blocks));
      return blocks > 1 ? out : "1";
    case 2:
      snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(blocks));
      return out;
    case 3:
    case 4:
      snprintf(out, sizeof out, "%llu%c", static_cast<unsigned long long>(bytes >> 10),
               form % 7 == 3 ? 'K' : 'k');
      return out;
    case 5:
      if (bytes % (1u << 20) == 0) {
        snprintf(out, sizeof out, "%lluM", static_cast<unsigned long long>(bytes >> 20));
        return out;
      }
      break;
    case 6:
      if (bytes % (1u << 30) == 0) {
        snprintf(out, sizeof out, "%llug", static_cast<unsigned long long>(bytes >> 30));
        return out;
      }
      break;
    default:
      break;
  }
  return std::to_string(blocks);
}

std::string render(const config& c, bool admin_clean) {
  std::string t;
  t += "FsBlockSize " + std::to_string(c.block_size / 1024) + "K\n";
  t += "JournalSize " + c.journal + "\n";
  // The administration mode refuses a small file system that keeps its
  // reserved space; the server only turns it off with a warning.
  if (c.reserved_written || (admin_clean && c.small)) t += "ReservedSpace No\n";
  const uint64_t sectors = c.small ? 1048576 : 16777216;
  const uint64_t sizes[] = {sectors, sectors / 4 * 3, sectors + 24};
  for (size_t i = 0; i < 3; ++i)
    t += "[DiskType " + std::string(kTypes[i]) + "]\nSectors " + std::to_string(sizes[i]) + "\n";
  for (const group& g : c.groups)
    for (const std::string& d : g.disks) t += "[Disk " + d + "]\nType " + c.type_of.at(d) + "\n";
  for (const group& g : c.groups) {
    t += "[StripeGroup " + g.name + "]\n";
    if (g.metadata) t += "Metadata Yes\n";
    if (g.journal) t += "Journal Yes\n";
    t += "StripeBreadth " + g.breadth + "\n";
    for (size_t k = 0; k < g.disks.size(); ++k) {
      size_t i = g.reversed ? g.disks.size() - 1 - k : k;
      t += "Node " + g.disks[i] + " " + std::to_string(i) + "\n";
    }
  }
  return t;
}

class generator {
 public:
  explicit generator(uint32_t seed) : rng_(seed) {}

  config make() {
    config c;
    c.block_size = pick({4096, 8192, 16384, 65536});
    c.small = chance(4);
    c.reserved_written = !c.small && chance(3);
    int groups = 1 + below(4);
    for (int i = 0; i < groups; ++i) c.groups.push_back(make_group(c, i == 0));
    c.groups[0].journal = true;
    if (chance(3)) c.journal = kJournals[below(5)];
    return c;
  }

  // One to three changes, or none.
  config change(config c) {
    int n = below(4);
    for (int i = 0; i < n; ++i) change_once(&c);
    return c;
  }

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool chance(int n) { return below(n) == 0; }
  template <typename T>
  T pick(std::initializer_list<T> l) {
    return *(l.begin() + below(static_cast<int>(l.size())));
  }
  // The blocks a breadth text counts, read back from the forms breadth_text
  // writes.
  static uint64_t blocks_of(const std::string& text, int bs) {
    const char last = text.back();
    const uint64_t n = std::stoull(text, nullptr, 0);
    switch (last) {
      case 'K': case 'k': return (n << 10) / static_cast<uint64_t>(bs);
      case 'M': return (n << 20) / static_cast<uint64_t>(bs);
      case 'g': return (n << 30) / static_cast<uint64_t>(bs);
      default: return n;
    }
  }
  // A new disk, of the usual type in most configurations.
  std::string fresh_disk(config* c) {
    std::string d = "d" + std::to_string(next_disk_++);
    c->type_of[d] = chance(4) ? pick({"dh", "dx"}) : "dt";
    return d;
  }

  group make_group(config& c, bool first) {
    group g;
    g.name = "g" + std::to_string(next_group_++);
    g.metadata = first || chance(5);
    g.breadth = breadth_text(pick<uint64_t>({1, 2, 4, 8, 16, 32, 64, 256}), c.block_size, below(7));
    int disks = 1 + below(c.small ? 2 : 4);
    for (int i = 0; i < disks; ++i) g.disks.push_back(fresh_disk(&c));
    g.reversed = chance(3);
    return g;
  }

  void change_once(config* c) {
    std::vector<group>& gs = c->groups;
    group& g = gs[static_cast<size_t>(below(static_cast<int>(gs.size())))];
    const size_t n = g.disks.size();
    switch (below(16)) {
      case 0:  // two disks of a group swapped
        if (n > 1) std::swap(g.disks[static_cast<size_t>(below(static_cast<int>(n)))], g.disks[0]);
        break;
      case 1: {  // disks traded between two groups
        group& h = gs[static_cast<size_t>(below(static_cast<int>(gs.size())))];
        std::swap(g.disks[static_cast<size_t>(below(static_cast<int>(n)))],
                  h.disks[static_cast<size_t>(below(static_cast<int>(h.disks.size())))]);
        break;
      }
      case 2:  // a disk replaced by a new one
        g.disks[static_cast<size_t>(below(static_cast<int>(n)))] = fresh_disk(c);
        break;
      case 3:  // a disk appended
        g.disks.push_back(fresh_disk(c));
        break;
      case 4:  // a disk removed, anywhere
        if (n > 1) g.disks.erase(g.disks.begin() + below(static_cast<int>(n)));
        break;
      case 5:  // a breadth of as many blocks, written any way
        g.breadth = breadth_text(blocks_of(g.breadth, c->block_size), c->block_size, below(7));
        break;
      case 6:  // another breadth
        g.breadth = breadth_text(pick<uint64_t>({1, 4, 16, 64, 1024}), c->block_size, below(7));
        break;
      case 7:  // another block size, the breadth's text kept
        c->block_size = pick({4096, 8192, 16384, 65536});
        break;
      case 8:  // a group appended
        gs.push_back(make_group(*c, false));
        break;
      case 9:  // a group removed, anywhere but the journal's
        if (gs.size() > 1) {
          size_t at = static_cast<size_t>(below(static_cast<int>(gs.size())));
          if (!gs[at].journal) gs.erase(gs.begin() + static_cast<long>(at));
        }
        break;
      case 10:  // a group renamed
        g.name = "r" + std::to_string(next_group_++);
        break;
      case 11:  // the journal moved
        for (group& x : gs) x.journal = false;
        g.journal = true;
        break;
      case 12:  // the Node lines in another order
        g.reversed = !g.reversed;
        break;
      case 14:  // the journal's size, written any way
        c->journal = kJournals[below(5)];
        break;
      case 13:  // a disk of another size
        c->type_of[g.disks[static_cast<size_t>(below(static_cast<int>(n)))]] =
            pick({"dt", "dh", "dx"});
        break;
      default:  // metadata switched
        g.metadata = !g.metadata;
        break;
    }
  }

  std::mt19937 rng_;
  int next_disk_ = 0;
  int next_group_ = 0;
};

// ---- What the loader builds ----

struct loaded_group {
  int32_t index;
  std::string name;
  int32_t flags;  // metadata, journal, no user data
  uint32_t breadth;
  std::vector<std::string> disks;  // by Node index
  std::vector<uint64_t> blocks;    // each one's usable blocks, by Node index
  bool operator==(const loaded_group&) const = default;
};

struct layout {
  bool loaded = false;
  std::string messages;
  int32_t block_size = 0;
  int32_t journal_blocks = 0;
  std::vector<loaded_group> groups;
  int journal = -1;
  bool operator==(const layout& o) const {
    return block_size == o.block_size && journal_blocks == o.journal_blocks &&
           groups == o.groups && journal == o.journal;
  }
};

std::string describe(const layout& l) {
  std::string out;
  for (const loaded_group& g : l.groups) {
    out += "  [" + std::to_string(g.index) + "] " + g.name + " flags " + std::to_string(g.flags) +
           " breadth " + std::to_string(g.breadth) + ":";
    for (size_t k = 0; k < g.disks.size(); ++k)
      out += " " + g.disks[k] + "(" + std::to_string(g.blocks[k]) + ")";
    out += "\n";
  }
  return out + "  journal in group " + std::to_string(l.journal) + ", " +
         std::to_string(l.journal_blocks) + " blocks of " + std::to_string(l.block_size) + "\n";
}

// The text loaded as the server loads its file (mode 1).
layout load(const std::string& text) {
  layout l;
  int fd = memfd_create("cfg", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  char* messages = nullptr;
  l.loaded = cfg_load_fd(CFG_MODE_SERVER, fd, &messages, nullptr) == 0;
  close(fd);
  l.messages = messages ? messages : "";
  free(messages);
  if (!l.loaded) return l;
  for (int i = 0; i < NumParts; ++i) {
    const part_entry_t& p = PartTable[i];
    loaded_group g{p.index, p.name, p.flags & (PG_METADATA | PG_JOURNAL | PG_NO_USER_DATA),
                   p.stripe_breadth, {}, {}};
    for (int k = 0; k < p.num_disks; ++k) {
      const disk_entry_t* u = p.units[k];
      const unit_type_t& t = UnitTypeTable[u->unittype];
      g.disks.push_back(u->name);
      g.blocks.push_back(cfg_calculate_blocks(u->devname, t.sectors,
                                              static_cast<uint32_t>(t.sectorsize),
                                              p.stripe_breadth, 0));
    }
    l.groups.push_back(g);
  }
  l.journal = journal_sg_index;
  l.block_size = FsBlockSize;
  l.journal_blocks = JournalSize;
  return l;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The comparison's findings (its warnings and errors, after the new file's
// own messages) and its result.
struct findings {
  int result = 0;
  std::vector<std::string> said;
};

findings compare(const std::string& new_path) {
  context alone(3);
  parse_config_file(alone, CONFIG_MODE_ADMIN, kFs, new_path.c_str());
  context ctx(3);
  findings f;
  f.result = config_compare(ctx, CONFIG_MODE_ADMIN, kFs, new_path.c_str());
  size_t own = alone->messages.size();
  for (const auto& m : ctx->messages) {
    if (own > 0) {
      --own;
      continue;
    }
    if (m.level <= CONFIG_MSG_WARNING) f.said.push_back(m.text);
  }
  return f;
}

void quiet_syslog(int, const char*, ...) {}

class CompareAgainstLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hook_ = lib_hooks.syslog_hook;
    lib_hooks.syslog_hook = quiet_syslog;
    set_fs_name(kFs);
  }
  void TearDown() override {
    std::remove(existing_path().c_str());
    // What the loads left in the run-time tables, the physical I/O layer and
    // the run time.
    cfgtables_reset_for_tests();
    physio_reset_for_tests();
    srvruntime_reset_for_tests();
    set_fs_name("default");
    lib_hooks.syslog_hook = saved_hook_;
  }
  static std::string existing_path() {
    return xrfs_test::install_root() + "/config/" + kFs + ".cfg";
  }

 private:
  decltype(lib_hooks.syslog_hook) saved_hook_ = nullptr;
};

TEST_F(CompareAgainstLoader, SaysSomethingWhenTheLayoutChanges) {
  const int cases = sweep_run::env_count("XRFS_COMPARE_CASES", sweep_run::sanitized() ? 500 : 2000);
  const int first = sweep_run::env_count("XRFS_COMPARE_SEED", 1);
  const std::string new_path = xrfs_test::base_dir() + "/difffs-new.cfg";
  int compared = 0, changed = 0, old_small = 0;
  for (int seed = first; seed < first + cases; ++seed) {
    generator gen(static_cast<uint32_t>(seed));
    const config old_cfg = gen.make();
    const config new_cfg = gen.change(old_cfg);
    const std::string old_text = render(old_cfg, false);
    const std::string new_text = render(new_cfg, true);
    const layout before = load(old_text);
    const layout after = load(new_text);
    // Every generated old file is one the server runs.
    ASSERT_TRUE(before.loaded) << "seed " << seed << "\n" << old_text << before.messages;
    write_file(existing_path(), old_text);
    write_file(new_path, new_text);
    const findings f = compare(new_path);
    std::string said;
    for (const std::string& s : f.said) said += "  " + s + "\n";
    const std::string report = "seed " + std::to_string(seed) + "\nold:\n" + describe(before) +
                               "new:\n" + describe(after) + "comparison (" +
                               std::to_string(f.result) + "):\n" + said + "old text:\n" +
                               old_text + "new text:\n" + new_text;
    if (!after.loaded) {
      // A file the server would refuse is refused.
      ASSERT_NE(f.result, 0) << report << after.messages;
      continue;
    }
    ++compared;
    old_small += old_cfg.small && !old_cfg.reserved_written;
    if (!(before == after)) {
      ++changed;
      ASSERT_TRUE(f.result != 0 || !f.said.empty()) << "layout changed without a word\n" << report;
    } else {
      // Nothing the server runs differs: no maintenance is asked for.
      ASSERT_TRUE(f.said.empty()) << "same layout, a change reported\n" << report;
    }
  }
  // The run reaches both kinds of pair and the small file systems.
  EXPECT_GT(compared, cases / 2);
  EXPECT_GT(changed, compared / 4);
  EXPECT_GT(compared - changed, compared / 10);
  EXPECT_GT(old_small, 0);
  sweep_run::report("compare against loader: " + std::to_string(cases) + " pairs, " +
                    std::to_string(compared) + " compared, " + std::to_string(changed) +
                    " with a new layout");
}

}  // namespace
