// The configuration model: setters, limits and their messages, message
// recording, and size texts.
#include <cstdlib>
#include <string>
#include <vector>

#include "cfg_test_util.h"

namespace {

using cfgtest::context;
using cfgtest::message;

TEST(ModelMessages, LevelFilterCountsAndCallback) {
  // The callback is a captureless lambda turned into a function pointer, so it cannot capture a
  // local. It records into a static, which is cleared first so that repeated runs start empty.
  static std::vector<std::pair<int, std::string>> seen;
  seen.clear();
  context ctx(3);
  config_set_flags(ctx, [](int level, const char* text) { seen.emplace_back(level, text); });
  // The formatted text drops its trailing newlines: the callback and the stored message both see
  // "e 1".
  config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "e %d\n\n", 1);
  config_msg(ctx, nullptr, CONFIG_MSG_WARNING, "w");
  config_msg(ctx, nullptr, CONFIG_MSG_INFO, "i");
  config_msg(ctx, nullptr, CONFIG_MSG_DEBUG, "d");  // above the level: dropped, not counted
  // The counts take only messages that were kept: one error and one warning, with the dropped
  // debug message counted nowhere.
  EXPECT_EQ(config_error_count(ctx), 1);
  EXPECT_EQ(ctx->warning_count, 1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "e 1"}, {2, "w"}, {3, "i"}}));
  char* text = nullptr;
  // Text format writes one "level: text" line per message into a new buffer that the caller frees.
  config_get_messages(ctx, &text, CONFIG_MSG_FORMAT_TEXT);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "error: e 1\nwarning: w\ninfo: i\n");
  free(text);
}

TEST(ModelMessages, LongTextIsBoundedAndFormatsOtherThan2AreRefused) {
  context ctx;
  std::string big(5000, 'x');
  // A 5000-character message is cut to CONFIG_MSG_MAX characters, not refused.
  config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "%s", big.c_str());
  EXPECT_EQ(ctx->messages.back().text.size(), CONFIG_MSG_MAX);
  // The pointer is preset to a marker that is never dereferenced, to show that a refused format
  // leaves the output untouched.
  char* text = reinterpret_cast<char*>(0x1);
  testing::internal::CaptureStdout();
  config_get_messages(ctx, &text, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown message format: 1\n");
  EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
  context empty;
  // A context with no messages yields a null pointer rather than an empty string.
  config_get_messages(empty, &text, CONFIG_MSG_FORMAT_TEXT);
  EXPECT_EQ(text, nullptr);
}

TEST(ModelGlobals, TokenSideEffects) {
  context ctx;
  config_source_begin(ctx, 7, nullptr, nullptr, CONFIG_UNIT_BLOCKS, 1);
  // Setting InodeExpandMin also sets PerfectFitSize, with the same source, but only while
  // PerfectFitSize is still unset. That is why the second call leaves it at 16.
  EXPECT_EQ(config_set_global(ctx, TK_InodeExpandMin, 16), 0);
  EXPECT_EQ(ctx->PerfectFitSize.value, 16);
  EXPECT_EQ(ctx->PerfectFitSize.source, ctx->InodeExpandMin.source);
  EXPECT_EQ(config_set_global(ctx, TK_InodeExpandMin, 64), 0);
  EXPECT_EQ(ctx->PerfectFitSize.value, 16);  // already set
  // Automatic alignment gets its own byte-unit copy of the source.
  EXPECT_EQ(config_set_global(ctx, TK_StripeAlignSize, -1), 0);
  EXPECT_NE(ctx->StripeAlignSize.source, ctx->current_pos);
  EXPECT_EQ(ctx->StripeAlignSize.source->unit, CONFIG_UNIT_BYTES);
  EXPECT_EQ(ctx->StripeAlignSize.source->line, 7);
  EXPECT_EQ(config_set_global(ctx, TK_StripeAlignSize, 4), 0);
  EXPECT_EQ(ctx->StripeAlignSize.source, ctx->current_pos);
  // Buffer cache rounds down to a power of two.
  config_set_global(ctx, TK_BufferCacheSize, 48 << 20);
  // 48 MiB drops to the largest power of two not above it, 32 MiB. Zero stays 0.
  EXPECT_EQ(ctx->BufferCacheSize.value, 32 << 20);
  config_set_global(ctx, TK_BufferCacheSize, 0);
  EXPECT_EQ(ctx->BufferCacheSize.value, 0);
  config_set_global(ctx, TK_BufferCacheSize, -1);
  // -1 seen as unsigned has every bit set, so the power of two it rounds down to is 2^63.
  EXPECT_EQ(static_cast<uint64_t>(ctx->BufferCacheSize.value), uint64_t{1} << 63);
  // Booleans store 1 for any non-zero value.
  config_set_global(ctx, TK_Quotas, 42);
  EXPECT_EQ(ctx->Quotas.value, 1);
  // Token 304 is not a known global: the call returns 1 and records one error.
  EXPECT_EQ(config_set_global(ctx, 304, 1), 1);
  EXPECT_EQ(cfgtest::errors_of(ctx), std::vector<std::string>{"Unknown global token 304"});
}

// Each withdrawn token returns 0 and adds only an info message. Two tokens share the Dir Cache
// text.
TEST(ModelGlobals, WithdrawnTokensReportOnly) {
  context ctx;
  struct {
    int token;
    const char* text;
  } const rows[] = {
      {TK_AttrTokenSize, "Attribute Token Size no longer used"},
      {TK_StaticInodes, "Static Inodes is no longer used"},
      {TK_BufferCacheBlockSize, "Buffer Cache Blocksize is no longer used"},
      {TK_BufferPoolSize, "Buffer Pool Size no longer used"},
      {TK_DirCacheSize, "Dir Cache Size is no longer used"},
      {TK_DirFDCacheSize, "Dir Cache Size is no longer used"},
      {TK_IoHangLimitSecs, "IO Hang Limit is no longer used"},
      {TK_MbufSize, "MBuf Size is no longer used"},
      {TK_Mbufs, "MBufs is no longer used"},
      {TK_JournalIcBufSize, "Journal IC Buffer Size is no longer used"},
      {TK_JournalIcBufNum, "Journal IC Buffer Number is no longer used"},
      {TK_ReaddirForcedVersion, "Readdir Forced Version is no longer used"},
      {TK_MaxMBPerClientReserve, "Max MB Per Client Reserve' has been deprecated, ignoring."},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(config_set_global(ctx, r.token, 5), 0);
    EXPECT_EQ(ctx->messages.back().level, CONFIG_MSG_INFO);
    EXPECT_EQ(ctx->messages.back().text, r.text) << r.token;
  }
  // None of the withdrawn tokens sets ReservedSpace.
  EXPECT_FALSE(ctx->ReservedSpace.is_set());
}

TEST(ModelGlobals, PathLimits) {
  context ctx;
  // 1023 characters is the longest path accepted, and 1024 is refused.
  std::string ok(1023, 'p'), too_long(1024, 'p');
  EXPECT_EQ(config_set_global_path(ctx, TK_XrRootDir, ok.c_str()), 0);
  EXPECT_EQ(ctx->XrRootDir.text, ok);
  struct {
    int token;
    const char* text;
  } const rows[] = {
      {TK_RestoreJournalDir, "Restore Journal directory path is too long."},
      {TK_EventFileDir, "Event file directory path is too long."},
      {TK_XrRootDir, "XrRootDir directory path is too long."},
      {TK_fs_name, "FS Name is too long."},
  };
  // Every path-like token refuses the long text with 1 and its own message. A refused call leaves
  // the earlier value in place, as the final check shows.
  for (const auto& r : rows) {
    EXPECT_EQ(config_set_global_path(ctx, r.token, too_long.c_str()), 1);
    EXPECT_EQ(ctx->messages.back().text, r.text);
  }
  EXPECT_EQ(ctx->XrRootDir.text, ok);
}

TEST(ModelRecords, MissingSectionMessages) {
  context ctx;
  struct {
    int rc;
    const char* text;
  } const rows[] = {
      {config_disktype_set_sectors(ctx, nullptr, 1), "Bad sector count, no disk section defined."},
      {_set_disktype_sectorsize(ctx, nullptr, 1), "Bad sector size, no disk section defined."},
      {config_disk_set_type(ctx, nullptr, "t"), "Bad disk type, no disk section defined."},
      {config_disk_set_devicename(ctx, nullptr, "x"), "Bad disk type, no disk section defined."},
      {config_sg_set_status(ctx, nullptr, 1), "Bad status - no stripegroup section defined"},
      {config_sg_set_metadata(ctx, nullptr, 1), "Bad metadata flag - no stripegroup section defined"},
      {config_sg_set_journal(ctx, nullptr, 1), "Bad journal flag - no stripegroup section defined"},
      {config_sg_set_user_data(ctx, nullptr, 1), "Bad data flag - no stripegroup section defined"},
      {config_sg_set_read(ctx, nullptr, 1), "Bad read flag - no stripegroup section defined"},
      {config_sg_set_write(ctx, nullptr, 1), "Bad write flag - no stripegroup section defined"},
      {config_sg_set_stripe_breadth(ctx, nullptr, 1),
       "Bad stripe breadth - no stripegroup section defined"},
      {config_sg_set_multipath(ctx, nullptr, 1),
       "Bad multipath method - no stripegroup section defined"},
      {config_sg_set_exclusive(ctx, nullptr, 1), "Bad exclusive flag - no stripegroup section defined"},
      {config_sg_set_exclusive_data(ctx, nullptr, 1),
       "Bad exclusive data flag - no stripegroup section defined"},
      {config_sg_set_rtios(ctx, nullptr, 1), "Bad realtime io - no stripegroup section defined"},
      {config_sg_set_rtmb(ctx, nullptr, 1), "Bad realtime mb - no stripegroup section defined"},
      {config_sg_set_rtios_reserve(ctx, nullptr, 1),
       "Bad realtime io reserve - no stripegroup section defined"},
      {config_sg_set_rtmb_reserve(ctx, nullptr, 1),
       "Bad realtime mb reserve - no stripegroup section defined"},
      {config_sg_set_rt_token_timeout(ctx, nullptr, 1),
       "Bad realtime token timeout - no stripegroup section defined"},
      {config_sg_set_index(ctx, nullptr, 1), "Bad status - no stripegroup section defined"},
      {config_sg_add_affinity(ctx, nullptr, "a"), "Bad affinity - no stripegroup section defined"},
      {config_sg_add_node(ctx, nullptr, "d", 0), "Bad disk entry - no stripegroup section defined"},
  };
  auto it = ctx->messages.begin();
  for (const auto& r : rows) {
    EXPECT_EQ(r.rc, 1) << r.text;
    ASSERT_NE(it, ctx->messages.end());
    EXPECT_EQ(it->text, r.text);
    ++it;
  }
  // Withdrawn group parameters need no section: they return 0 with an info-style note.
  EXPECT_EQ(config_sg_stripe_clusters(ctx, 1), 0);
  EXPECT_EQ(ctx->messages.back().text, "Stripe Clusters parameter is no longer used");
  EXPECT_EQ(config_sg_bwm_fields(ctx, 1), 0);
  EXPECT_EQ(ctx->messages.back().text, "BWMFields is no longer used");
}

TEST(ModelRecords, DiskTypeSectorSize) {
  // The capture collects syslog lines as priority and text pairs.
  cfgtest::syslog_capture cap;
  context ctx;
  ASSERT_EQ(config_add_disktype(ctx, "dt"), 0);
  // A sector size of 0 becomes 512 and is logged at syslog priority 7.
  EXPECT_EQ(_set_disktype_sectorsize(ctx, nullptr, 0), 0);
  EXPECT_EQ(ctx->disk_types.back().SectorSize.value, 512);
  EXPECT_EQ(cfgtest::syslog_capture::lines(),
            (std::vector<std::pair<int, std::string>>{
                {7, "_set_disktype_sectorsize: sectorsize set to 512!.\n"}}));
  // Both 2^32 and -512 are refused with the same "too large" error and leave 512 in place. 4096 is
  // then accepted.
  EXPECT_EQ(_set_disktype_sectorsize(ctx, nullptr, int64_t{1} << 32), 1);
  EXPECT_EQ(_set_disktype_sectorsize(ctx, nullptr, -512), 1);
  EXPECT_EQ(ctx->disk_types.back().SectorSize.value, 512);
  EXPECT_EQ(_set_disktype_sectorsize(ctx, nullptr, 4096), 0);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            (std::vector<std::string>{"Sector size too large.", "Sector size too large."}));
  // A 256-character name is refused with 1 and a message, an empty one with 22. Neither adds a
  // disk type.
  EXPECT_EQ(config_add_disktype(ctx, std::string(256, 'n').c_str()), 1);
  EXPECT_EQ(ctx->messages.back().text, "Disk type name is too long. (max: 255)");
  EXPECT_EQ(config_add_disktype(ctx, ""), 22);
  EXPECT_EQ(ctx->disk_types.size(), 1u);
}

TEST(ModelRecords, DiskSetters) {
  context ctx;
  // Name checks run before any record is made: 256 characters returns 1 and an empty name returns
  // 22.
  EXPECT_EQ(config_add_disk(ctx, std::string(256, 'd').c_str()), 1);
  EXPECT_EQ(ctx->messages.back().text, "Disk name '" + std::string(256, 'd') + "' is too long. (max: 255)");
  EXPECT_EQ(config_add_disk(ctx, ""), 22);
  EXPECT_EQ(ctx->messages.back().text, "Invalid disk label name - length 0");
  ASSERT_EQ(config_add_disk(ctx, "d0"), 0);
  EXPECT_EQ(config_disk_set_type(ctx, nullptr, nullptr), 1);
  EXPECT_EQ(ctx->messages.back().text, "NULL value passed in for disk type");
  EXPECT_EQ(config_disk_set_type(ctx, nullptr, std::string(256, 't').c_str()), 1);
  EXPECT_EQ(ctx->messages.back().text, "Disk type name is too long. (max: 255)");
  // The device name limit is 1023 characters accepted and 1024 refused, though the message says
  // max 1024.
  EXPECT_EQ(config_disk_set_devicename(ctx, nullptr, std::string(1023, 'x').c_str()), 0);
  EXPECT_EQ(config_disk_set_devicename(ctx, nullptr, std::string(1024, 'x').c_str()), 1);
  EXPECT_EQ(ctx->messages.back().text, "Device name is too long. (max: 1024)");
  // 4294967295 (2^32 - 1) is the largest ordinal, and 4294967296 is refused.
  EXPECT_EQ(config_disk_set_ordinal_text(ctx, nullptr, "4294967295"), 0);
  EXPECT_EQ(ctx->disks.back().ordinal.value, 4294967295);
  EXPECT_EQ(config_disk_set_ordinal_text(ctx, nullptr, "4294967296"), 1);
  EXPECT_EQ(ctx->messages.back().text, "Too many disks in configuration (max 4294967295)");
  // A "-" number is not taken negated modulo 2^64 (which would make this 1).
  EXPECT_EQ(config_disk_set_ordinal_text(ctx, nullptr, " -4294967295"), 1);
  // The message quotes the text exactly as given, leading space included, and the earlier ordinal
  // stays.
  EXPECT_EQ(ctx->messages.back().text, "Disk ordinal must not be negative:  -4294967295");
  EXPECT_EQ(ctx->disks.back().ordinal.value, 4294967295);
  // "-0" is accepted as 0, since it is not a negative number.
  EXPECT_EQ(config_disk_set_ordinal_text(ctx, nullptr, "-0"), 0);
  EXPECT_EQ(ctx->disks.back().ordinal.value, 0);
  // Failed calls add no records. A new disk starts with Status 1 and index -1, meaning it is not
  // yet in a group.
  EXPECT_EQ(ctx->disks.size(), 1u);
  EXPECT_EQ(ctx->disks.back().Status.value, 1);
  EXPECT_EQ(ctx->disks.back().index.value, -1);
}

TEST(ModelRecords, DiskSectionAdoptsANodeOnlyDisk) {
  context ctx;
  ASSERT_EQ(config_add_disk(ctx, "a"), 0);
  ASSERT_EQ(config_add_stripegroup(ctx, "sg"), 0);
  // A Node line naming an unknown disk makes a Node-only record with ordinal -1 that disk_count
  // leaves out. Disk "a" already has a record, so it reuses it.
  ASSERT_EQ(config_sg_add_node(ctx, nullptr, "b", 0), 0);  // before its section
  ASSERT_EQ(config_sg_add_node(ctx, nullptr, "a", 1), 0);
  EXPECT_EQ(ctx->disk_count, 1);
  ASSERT_EQ(ctx->disks.size(), 2u);
  EXPECT_EQ(ctx->disks.back().ordinal.value, -1);
  ASSERT_EQ(config_add_disk(ctx, "c"), 0);
  // The adopted record moves to the end of disks and takes the next ordinal in section order, 2,
  // after c's 1. disk_count now counts all three.
  ASSERT_EQ(config_add_disk(ctx, "b"), 0);  // adopts the Node-only record
  ASSERT_EQ(ctx->disks.size(), 3u);
  std::vector<std::string> order;
  for (const auto& d : ctx->disks) order.push_back(d.name.text + ":" + std::to_string(d.ordinal.value));
  EXPECT_EQ(order, (std::vector<std::string>{"a:0", "c:1", "b:2"}));
  EXPECT_EQ(ctx->disk_count, 3);
  // The group still holds the same record.
  EXPECT_EQ(ctx->stripe_groups.back().nodes[0], &ctx->disks.back());
  // The record keeps the index of its Node line, 0.
  EXPECT_EQ(ctx->stripe_groups.back().nodes[0]->index.value, 0);
  // A disk named in a second Node line gets a second, Node-only record.
  ASSERT_EQ(config_sg_add_node(ctx, nullptr, "a", 2), 0);
  EXPECT_EQ(ctx->disks.size(), 4u);
  EXPECT_EQ(ctx->disks.back().ordinal.value, -1);
  EXPECT_EQ(ctx->disks.back().index.value, 2);
}

TEST(ModelLimits, StripeGroupsAndDisksPerGroupReportOnce) {
  context ctx;
  // Going over the limit is not refused: all 258 groups are added and return 0, and the error is
  // reported only once.
  for (int i = 0; i < 258; ++i)
    ASSERT_EQ(config_add_stripegroup(ctx, ("sg" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(ctx->stripe_groups.size(), 258u);
  EXPECT_EQ(cfgtest::errors_of(ctx), std::vector<std::string>{"Too many stripe groups. (max: 256)"});
  // The same applies within a group: 130 disks go into sg257 with one "max 128" error.
  for (int i = 0; i < 130; ++i)
    ASSERT_EQ(config_sg_add_node(ctx, nullptr, ("d" + std::to_string(i)).c_str(), i), 0);
  EXPECT_EQ(ctx->stripe_groups.back().disk_count, 130);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            (std::vector<std::string>{"Too many stripe groups. (max: 256)",
                                      "Too many disks in stripegroup sg257. (max: 128)"}));
}

TEST(ModelRecords, AffinitiesNewestFirstAndTruncated) {
  context ctx;
  ASSERT_EQ(config_add_stripegroup(ctx, "sg"), 0);
  // Each new affinity goes in front of the list. Names longer than 8 characters are cut to 8 with
  // a warning, not refused.
  EXPECT_EQ(config_sg_add_affinity(ctx, nullptr, "first"), 0);
  EXPECT_EQ(config_sg_add_affinity(ctx, nullptr, "ninechars"), 0);
  std::vector<std::string> names;
  for (const auto& a : ctx->stripe_groups.back().affinities) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ninechar", "first"}));
  EXPECT_EQ(cfgtest::messages_of(ctx),
            (std::vector<message>{
                {2, "Affinity truncated from ninechars to ninechar (8 character limit).", -1}}));
}

TEST(ModelSources, LabelsAreCopiedBoundedAndSharedUntilReplaced) {
  context ctx;
  // A file label of "(null)" is stored as an empty file name, and the 40-character name is cut to
  // CONFIG_POS_NAME_MAX.
  config_source pos = config_source_begin(ctx, 3, "(null)", std::string(40, 'n').c_str(), 1, 1);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->file, "");
  EXPECT_EQ(pos->name.size(), CONFIG_POS_NAME_MAX);
  config_set_global(ctx, TK_Debug, 1);
  config_source_begin(ctx, 4, "f.cfg", nullptr, 0, 1);
  // Starting a new source replaces current_pos, but a slot already set keeps the source it
  // recorded.
  EXPECT_EQ(ctx->Debug.source, pos);  // the slot keeps its own
  EXPECT_EQ(ctx->current_pos->file, "f.cfg");
  // Releasing sources clears every slot that holds one, leaving the local pos as the only owner.
  config_release_sources(ctx);
  EXPECT_FALSE(ctx->Debug.is_set());
  EXPECT_EQ(pos.use_count(), 1);
}

TEST(ModelSizes, SizeTexts) {
  char buf[CONFIG_SIZE_TEXT];
  struct {
    int64_t value;
    const char* exact;
    const char* rounded;
  } const rows[] = {
      {0, "0", "0"},
      {3145728, "3M", "3M"},
      {2048, "2K", "2K"},
      {1536, "1536", "1K"},
      {-1536, "-1536", "-1K"},
      {1023, "1023", "1023"},
      {int64_t{5} << 30, "5G", "5G"},
      {int64_t{3} << 40, "3072G", "3T"},
      {INT64_MIN, "-8589934592G", "-8388608T"},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(config_size_text(buf, r.value), r.exact) << r.value;
    EXPECT_STREQ(config_size_text_rounded(buf, r.value), r.rounded) << r.value;
  }
}

TEST(ModelSizes, ProductOverflowIsDetected) {
  uint64_t out = 7;
  // 2^32 times 2^31 is 2^63, which fits: the call returns true and stores it.
  EXPECT_TRUE(config_mul_u64(uint64_t{1} << 32, uint64_t{1} << 31, &out));
  EXPECT_EQ(out, uint64_t{1} << 63);
  out = 7;
  // 2^64 overflows: the call returns false and the output keeps its earlier 7. The next product,
  // about 2^40 times 2^29, overflows too.
  EXPECT_FALSE(config_mul_u64(uint64_t{1} << 32, uint64_t{1} << 32, &out));
  EXPECT_EQ(out, 7u);
  EXPECT_FALSE(config_mul_u64(0xFFFFFFFFFFull, 512 * 1024 * 1024ull, &out));
}

TEST(ModelNames, FileSystemNamesAtTheBoundary) {
  // Letters, digits, underscore and hyphen are accepted up to 255 characters.
  EXPECT_TRUE(config_fsname_valid("fs123"));
  EXPECT_TRUE(config_fsname_valid("a_b-C9"));
  EXPECT_TRUE(config_fsname_valid(std::string(255, 'a').c_str()));
  // Empty names, path separators, dots, spaces, backslashes and control characters are all
  // rejected, as are 256 characters and a null pointer.
  for (const char* bad : {"", "../etc", "a/b", "a b", "a.cfg", "a\\b", "x\n"})
    EXPECT_FALSE(config_fsname_valid(bad)) << bad;
  EXPECT_FALSE(config_fsname_valid(std::string(256, 'a').c_str()));
  EXPECT_FALSE(config_fsname_valid(nullptr));
}

}  // namespace
