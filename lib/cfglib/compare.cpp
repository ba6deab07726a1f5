// Comparison of the Globals, the disk count and the stripe groups of an old
// and a new configuration.
#include "cfglib/compare.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "cfglib/parse.h"

namespace {

// A side's block size: FsBlockSize, or 4096 when not set.
int64_t block_size(const config_context* ctx) {
  return ctx->FsBlockSize.is_set() ? ctx->FsBlockSize.value : 4096;
}

// The bytes of the journal as the loader lays it out: whole blocks of the
// side's block size (a size between two block counts runs as the lower).
uint64_t journal_bytes(const config_context* ctx) {
  const uint64_t bs = block_size(ctx) > 0 ? static_cast<uint64_t>(block_size(ctx)) : 4096;
  return static_cast<uint64_t>(ctx->JournalSize.value) / bs * bs;
}

void compare_globals(config_context* o, config_context* n) {
  int64_t old_bs = block_size(o);
  int64_t new_bs = block_size(n);
  if (old_bs != new_bs)
    config_msg(n, n->FsBlockSize.source, CONFIG_MSG_WARNING,
               "new fsBlockSize (%" PRId64 ") does not match existing fsBlockSize (%" PRId64
               "), file system must be remade",
               new_bs, old_bs);
  if (o->DataMigration.value != 0 && n->DataMigration.value == 0)
    config_msg(n, n->DataMigration.source, CONFIG_MSG_ERROR, "Zadiriv evavedo cannot be disabled.");
  if (n->DataMigration.value != 0 && o->RestoreJournal.value == 0 && n->RestoreJournal.value != 0)
    config_msg(n, n->RestoreJournal.source, CONFIG_MSG_WARNING,
               "Restore Journals have been enabled for a Zadiriv Evavedo file system, hymetadump "
               "required");
  if (journal_bytes(o) != journal_bytes(n))
    config_msg(n, n->JournalSize.source, CONFIG_MSG_WARNING,
               "Journal size changed - updatefs required");
}

void compare_disks(config_context* o, config_context* n) {
  if (n->disks.size() < o->disks.size())
    config_msg(n, nullptr, CONFIG_MSG_ERROR,
               "The total number of disks in the configuration has decreased.");
}

// Each side's disks by Node index, as the loader places them in its units
// (validation has made the indexes 0 .. disk_count-1, each once).
std::vector<const config_disk*> disks_by_index(const config_stripegroup& sg) {
  std::vector<const config_disk*> out(sg.nodes.size(), nullptr);
  for (const config_disk* d : sg.nodes)
    if (d->index.value >= 0 && static_cast<uint64_t>(d->index.value) < out.size())
      out[static_cast<size_t>(d->index.value)] = d;
  return out;
}

// A disk's usable blocks as the loader counts them: whole blocks of the
// side's block size (a sector size of 0 counts as 512), rounded down to
// whole stripes of the group.
uint64_t disk_blocks(const config_context* ctx, const config_stripegroup& sg,
                     const config_disk& d) {
  if (d.disktype == nullptr || block_size(ctx) <= 0) return 0;
  uint64_t sector_size = static_cast<uint64_t>(d.disktype->SectorSize.value);
  if (sector_size == 0) sector_size = 512;
  const uint64_t per_block = static_cast<uint64_t>(block_size(ctx)) / sector_size;
  if (per_block == 0) return 0;
  const uint64_t blocks = static_cast<uint64_t>(d.disktype->Sectors.value) / per_block;
  const uint64_t breadth = config_breadth_blocks(ctx, sg);
  return breadth != 0 ? blocks / breadth * breadth : blocks;
}

// The layout the loader builds from each side: every Node index's disk and
// the breadth in blocks of that side's own block size. A disk count that
// stays the same does not end the comparison: a disk swapped, moved in from
// another group or replaced moves stripes as surely as one added.
void compare_group(config_context* o, config_context* n, const config_stripegroup& og,
                   const config_stripegroup& ng) {
  int64_t index = og.index.value;
  const config_source& at = ng.name.source;
  if (og.name.text != ng.name.text) {
    config_msg(n, at, CONFIG_MSG_WARNING,
               "Stripe group name changed at index %" PRId64 " - mkfs required", index);
    return;
  }
  if (og.user_data.value != ng.user_data.value)
    config_msg(n, at, CONFIG_MSG_WARNING,
               "Stripe group userdata field changed at index %" PRId64 " - mkfs required.", index);
  if (og.Metadata.value != ng.Metadata.value)
    config_msg(n, at, CONFIG_MSG_WARNING,
               "Stripe group metadata field changed at index %" PRId64 " - mkfs required", index);
  if (config_breadth_blocks(o, og) != config_breadth_blocks(n, ng))
    config_msg(n, at, CONFIG_MSG_WARNING,
               "Stripe group stripebreadth changed at index %" PRId64 " - mkfs required", index);
  if (ng.disk_count < og.disk_count) {
    config_msg(n, at, CONFIG_MSG_WARNING,
               "New stripe group at index %" PRId64
               " has less disks than old stripe group - mkfs required",
               index);
    return;
  }
  const std::vector<const config_disk*> old_disks = disks_by_index(og);
  const std::vector<const config_disk*> new_disks = disks_by_index(ng);
  for (size_t i = 0; i < old_disks.size(); ++i) {
    const config_disk* od = old_disks[i];
    const config_disk* nd = i < new_disks.size() ? new_disks[i] : nullptr;
    if (od == nullptr || nd == nullptr || od->name.text != nd->name.text) {
      config_msg(n, at, CONFIG_MSG_WARNING,
                 "New stripe group at index %" PRId64
                 " has added/changed disks starting at disk index %zu - mkfs required",
                 index, i);
      return;
    }
  }
  // The same disks, laid out in blocks of the same size and stripes of the
  // same breadth: a disk whose size changes them (its disk type's sectors,
  // or sector size) leaves the group's blocks beyond it, or counts blocks
  // that are not there. (Another block size or breadth is reported above.)
  if (block_size(o) == block_size(n) &&
      config_breadth_blocks(o, og) == config_breadth_blocks(n, ng)) {
    for (size_t i = 0; i < old_disks.size(); ++i) {
      const uint64_t old_blocks = disk_blocks(o, og, *old_disks[i]);
      const uint64_t new_blocks = disk_blocks(n, ng, *new_disks[i]);
      if (old_blocks == new_blocks) continue;
      config_msg(n, new_disks[i]->index.source, CONFIG_MSG_WARNING,
                 "Stripe group at index %" PRId64 " has disk %s at disk index %zu resized from %"
                 PRIu64 " to %" PRIu64 " FS Blocks - mkfs required",
                 index, new_disks[i]->name.text.c_str(), i, old_blocks, new_blocks);
      break;
    }
  }
  if (ng.disk_count == og.disk_count) return;
  if (ng.Metadata.value == 0)
    config_msg(n, at, CONFIG_MSG_WARNING,
               "Stripe group at index %" PRId64
               " has new disks appended - file system must be unmounted and updatefs must be run "
               "to complete bandwidth expansion",
               index);
  else
    config_msg(n, at, CONFIG_MSG_WARNING,
               "Stripe group at index %" PRId64
               " contains metadata - appending disks requires mkfs",
               index);
}

void compare_groups(config_context* o, config_context* n) {
  uint64_t old_max = 0, new_max = 0;
  const config_stripegroup* old_journal = nullptr;
  const config_stripegroup* new_journal = nullptr;
  for (const auto& og : o->stripe_groups) {
    if (static_cast<uint64_t>(og.index.value) > old_max) old_max = static_cast<uint64_t>(og.index.value);
    if (og.Journal.value) old_journal = &og;
    bool found = false;
    for (const auto& ng : n->stripe_groups) {
      if (ng.index.value != og.index.value) continue;
      found = true;
      compare_group(o, n, og, ng);
    }
    if (!found)
      config_msg(n, nullptr, CONFIG_MSG_WARNING,
                 "New configuration is missing stripe group index %" PRId64 " - mkfs required",
                 og.index.value);
  }
  for (const auto& ng : n->stripe_groups) {
    if (static_cast<uint64_t>(ng.index.value) > new_max) new_max = static_cast<uint64_t>(ng.index.value);
    if (ng.Journal.value) new_journal = &ng;
  }
  if (new_max > old_max)
    config_msg(n, nullptr, CONFIG_MSG_WARNING,
               "Stripe groups have been added to new configuration, updatefs and metadump "
               "required (metadump could take several minutes)");
  if (old_journal == nullptr)
    config_msg(n, nullptr, CONFIG_MSG_ERROR, "Journal missing from original config");
  else if (new_journal == nullptr)
    config_msg(n, nullptr, CONFIG_MSG_ERROR, "Journal missing from new config");
  else if (old_journal->index.value != new_journal->index.value)
    config_msg(n, new_journal->Journal.source, CONFIG_MSG_WARNING,
               "Journal has moved to a new stripe group - updatefs required");
}

}  // namespace

int config_compare_contexts(config_context* old_ctx, config_context* new_ctx) {
  int before = new_ctx->error_count;
  compare_globals(old_ctx, new_ctx);
  compare_disks(old_ctx, new_ctx);
  compare_groups(old_ctx, new_ctx);
  return new_ctx->error_count > before ? -1 : 0;
}

int config_compare(config_context* new_ctx, int mode, const char* fs_name, const char* new_path) {
  return config_compare_fd(new_ctx, mode, fs_name, new_path, -1);
}

int config_compare_fd(config_context* new_ctx, int mode, const char* fs_name, const char* new_path,
                      int new_fd) {
  config_context* old_ctx = nullptr;
  int rc = config_context_new(&old_ctx, new_ctx->message_level);
  if (rc != 0) return rc;
  rc = new_fd < 0 ? parse_config_file(new_ctx, mode, fs_name, new_path)
                  : parse_config_fd(new_ctx, mode, fs_name, new_path, new_fd);
  if (rc != 0) {
    config_context_free(old_ctx);
    return rc;
  }
  int result = 0;
  if (new_ctx->fs_name.text != fs_name) {
    config_msg(new_ctx, nullptr, CONFIG_MSG_ERROR,
               "fsname (%s) passed in does not match fsname (%s) in config file %s", fs_name,
               new_ctx->fs_name.text.c_str(), new_path);
    result = 1;
  }
  char* old_path = nullptr;
  const char* why = nullptr;
  int old_fd = -1;
  if (find_config_path(old_ctx, fs_name, &old_path) == 0 &&
      (old_fd = config_open_file(old_path, &why)) < 0) {
    // What holds the file's name must be a file that can be read: the
    // install keeps a copy of the file it replaces and refuses anything
    // else (a folder, a FIFO, a device), so the check refuses it too, in
    // the same words, before anything is copied or replaced.
    config_msg(new_ctx, nullptr, CONFIG_MSG_ERROR, "Configuration file %s: %s", old_path, why);
    result = 1;
  } else if (old_fd >= 0) {
    // The existing file is judged as the server loads it (its mode), not in
    // the caller's mode: a file the file system runs is compared, whatever
    // the caller's mode would refuse in it (a small file system's reserved
    // space, above all). Only a file the server itself refuses (broken)
    // does not block the new one.
    const int parsed = parse_config_fd(old_ctx, CONFIG_MODE_SERVER, fs_name, old_path, old_fd);
    close(old_fd);
    if (parsed == 0) {
      if (old_ctx->fs_name.text != fs_name) {
        config_msg(new_ctx, nullptr, CONFIG_MSG_ERROR,
                   "fsname (%s) passed in does not match fsname (%s) in config file %s", fs_name,
                   old_ctx->fs_name.text.c_str(), old_path);
        result = 1;
      } else if (result == 0) {
        result = config_compare_contexts(old_ctx, new_ctx);
      }
    }
  }
  free(old_path);
  config_context_free(old_ctx);
  return result;
}
