// The name-server disk list: paging with the generation, refresh, the older
// forms, the string unpacking and the refusal of malformed entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/proto/fsmcomm.h"
#include "common/proto/nsdisk.h"
#include "common/proto/nsreq.h"
#include "proto_state.h"
#include "winsim/status.h"

using namespace proto_test;

namespace {

// Every field of the entry is derived from n, so a decoded record can be traced back to its index.
// For example, disk(3) gives w4 0x43, w8 0x83, sectors 0x100000003 (above 32 bits, so a 64-bit
// decode is exercised) and path_flags 0x8, because n is odd; even n gives 0x4.
xrpeer::NsDisk disk(int n) {
  xrpeer::NsDisk d;
  std::string k = std::to_string(n);
  d.w4 = 0x40u + n;
  d.w8 = 0x80u + n;
  d.path_flags = n % 2 ? 0x8 : 0x4;
  d.sectors = 0x100000000ull + n;
  d.w24 = 24;
  d.w28 = 28;
  d.b32 = uint8_t(n);
  d.b33 = 33;
  d.b34 = 34;
  d.sector_size = 512;
  d.label = "label" + k;
  d.s2 = "serial" + k;
  d.device_path = "/dev/disk" + k;
  d.raw_device = "raw" + k;
  d.s5 = "five" + k;
  d.s6 = "six" + k;
  d.s7 = "inq" + k;
  d.s8 = "ctl" + k;
  return d;
}

void set_disks(int count, uint32_t generation) {
  change_ns([&](xrpeer::NsState& s) {
    s.disks.disks.clear();
    for (int i = 0; i < count; ++i) s.disks.disks.push_back(disk(i));
    s.disks.generation = generation;
  });
}

class NsDiskTest : public NsTest {
 protected:
  // out_ is sized to max records, with at least one, so a call with max 0 still passes a valid
  // pointer. The tests read the result as the record count, 0 at the list end, -2 for a changed
  // generation and -1 for an error whose text lands in err_.
  int get(int first, int max, int refresh, int* generation) {
    out_.assign(size_t(max > 0 ? max : 1), ns_disk_t{});
    return FsmGetDisks(sock_, first, max, refresh, out_.data(), generation, err_, sizeof err_);
  }
  std::vector<ns_disk_t> out_;
  char err_[256] = "";
};

// Five entries read two at a time give pages of 2, 2 and 1, then 0 ends the loop; the journal
// check below is the second request, at index 2.
TEST_F(NsDiskTest, PagesDecodeEveryField) {
  set_disks(5, 7);
  int gen = -1;
  std::vector<ns_disk_t> all;
  for (int first = 0;;) {
    int n = get(first, 2, 0, &gen);
    ASSERT_GE(n, 0) << err_;
    if (n == 0) break;
    all.insert(all.end(), out_.begin(), out_.begin() + n);
    first += n;
  }
  EXPECT_EQ(gen, 7);
  ASSERT_EQ(all.size(), 5u);
  // Entry 3 comes from disk(3): 0x43, 0x83, sectors 0x100000003, b32 3, and path_flags 0x8, which
  // must decode as NS_DISK_PATH_PASSIVE.
  const ns_disk_t& d = all[3];
  EXPECT_EQ(d.entry_w4, 0x43u);
  EXPECT_EQ(d.entry_w8, 0x83u);
  EXPECT_EQ(d.path_flags, NS_DISK_PATH_PASSIVE);
  EXPECT_EQ(d.sectors, 0x100000003ull);
  EXPECT_EQ(d.entry_w24, 24u);
  EXPECT_EQ(d.entry_w28, 28u);
  EXPECT_EQ(d.entry_b32, 3);
  EXPECT_EQ(d.entry_b33, 33);
  EXPECT_EQ(d.entry_b34, 34);
  EXPECT_EQ(d.sector_size, 512u);
  EXPECT_STREQ(d.label, "label3");
  EXPECT_STREQ(d.text_s2, "serial3");
  EXPECT_STREQ(d.device_path, "/dev/disk3");
  EXPECT_STREQ(d.raw_device, "raw3");
  EXPECT_STREQ(d.text_s5, "five3");
  EXPECT_STREQ(d.text_s6, "six3");
  EXPECT_STREQ(d.text_s7, "inq3");
  EXPECT_STREQ(d.text_s8, "ctl3");
  // The request carries the payload size, the index and the maximum.
  EXPECT_TRUE(peer().journal().has(xrpeer::Channel::NameServer, 2062,
                                   "disks index=2 refresh=0 max=2"));
}

TEST_F(NsDiskTest, GenerationChangeBetweenPages) {
  set_disks(4, 7);
  change_ns([](xrpeer::NsState& s) { s.disks.bump_after_pages = 1; });
  int gen = -1;
  ASSERT_EQ(get(0, 2, 0, &gen), 2);
  EXPECT_EQ(gen, 7);
  // The caller passes 7 and the server now reports 8: the page is refused with -2 and the new
  // value is written back for the caller to restart.
  EXPECT_EQ(get(2, 2, 0, &gen), -2);
  EXPECT_EQ(gen, 8) << "the new generation is stored";
  // From index 0 the generation is taken without comparing.
  gen = 3;
  // The stale 3 is overwritten with 8 and the page is returned, because a read from index 0 starts
  // a fresh pass.
  EXPECT_EQ(get(0, 2, 0, &gen), 2);
  EXPECT_EQ(gen, 8);
}

TEST_F(NsDiskTest, RefreshRescans) {
  set_disks(2, 7);
  change_ns([](xrpeer::NsState& s) {
    s.disks.has_rescan = true;
    s.disks.rescan = {disk(5), disk(6), disk(7)};
  });
  // A rescan request: refresh bit, no records, no generation.
  EXPECT_EQ(FsmGetDisks(sock_, 0, 0, 1, nullptr, nullptr, err_, sizeof err_), 0) << err_;
  EXPECT_TRUE(peer().journal().has(xrpeer::Channel::NameServer, 2062,
                                   "disks index=0 refresh=1 max=0"));
  // After the rescan the list is the three rescan entries and the generation has moved from 7 to
  // 8, so reading from index 0 with room for 10 yields 3 records, starting with label5.
  int gen = 7;
  EXPECT_EQ(get(0, 10, 0, &gen), 3);
  EXPECT_EQ(gen, 8);
  EXPECT_STREQ(out_[0].label, "label5");
  // A refresh with a stale generation reports the change.
  gen = 7;
  // refresh=1 does not bypass the check: a caller still holding 7 gets -2 and the generation 8.
  EXPECT_EQ(get(0, 10, 1, &gen), -2);
  EXPECT_EQ(gen, 8);
}

TEST_F(NsDiskTest, OlderForms) {
  set_disks(2, 7);
  // With 2062 refused, the client falls back to form 23. The test expects the same count and
  // generation as 2062 gives.
  change_knob(2062, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  int gen = -1;
  EXPECT_EQ(get(0, 5, 0, &gen), 2) << "23 answers as 2062 does";
  EXPECT_EQ(gen, 7);
  change_knob(23, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // Form 21 yields one record per call and reports generation 0. The expectations below show that
  // s5, s6 and b34 are not carried and stay empty or zero.
  EXPECT_EQ(get(1, 5, 0, &gen), 1) << "21 returns one record";
  EXPECT_EQ(gen, 0);
  EXPECT_STREQ(out_[0].label, "label1");
  EXPECT_STREQ(out_[0].text_s2, "serial1");
  EXPECT_STREQ(out_[0].text_s7, "inq1");
  EXPECT_STREQ(out_[0].text_s8, "ctl1");
  EXPECT_STREQ(out_[0].raw_device, "raw1");
  EXPECT_STREQ(out_[0].text_s5, "");
  EXPECT_STREQ(out_[0].text_s6, "");
  EXPECT_EQ(out_[0].sectors, 0x100000001ull);
  EXPECT_EQ(out_[0].entry_b32, 1);
  EXPECT_EQ(out_[0].entry_b34, 0);
  EXPECT_EQ(get(2, 5, 0, &gen), 0) << "end of the list";
  // A rescan request writes no record even through form 21.
  EXPECT_EQ(FsmGetDisks(sock_, 0, 0, 1, nullptr, nullptr, err_, sizeof err_), 0);
  // An unterminated label is cut to its field and marked overlong.
  change_ns([](xrpeer::NsState& s) { s.disks.fault = xrpeer::DiskFault::Unterminated; });
  // A null generation pointer is accepted. The cut label keeps its first 255 characters and
  // label_overlong is set, so ns_disk_label_is refuses even the 255-character string.
  EXPECT_EQ(get(0, 1, 0, nullptr), 1);
  EXPECT_EQ(strlen(out_[0].label), 255u);
  EXPECT_EQ(out_[0].label_overlong, 1);
  EXPECT_FALSE(ns_disk_label_is(&out_[0], std::string(255, 'X').c_str()));
  change_knob(21, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // Once all three forms are refused, the call fails with -1 and the "message not supported" text.
  EXPECT_EQ(get(0, 5, 0, &gen), -1);
  EXPECT_STREQ(err_, "message not supported");
}

// The 300-character label is cut to 255 and flagged. The 40-character device_path fits its field.
// The 40-character s7 goes into a 32-byte field and keeps 31 characters plus the terminator. The
// strings after s7, and the whole second entry, still decode in place.
TEST_F(NsDiskTest, LongAndEmptyStrings) {
  change_ns([](xrpeer::NsState& s) {
    xrpeer::NsDisk d = disk(1);
    d.label = std::string(300, 'L');
    d.s2 = "";
    d.device_path = std::string(40, 'p');
    d.s7 = std::string(40, '7');  // field of 32
    s.disks.disks = {d, disk(2)};
  });
  ASSERT_EQ(get(0, 2, 0, nullptr), 2) << err_;
  EXPECT_EQ(std::string(out_[0].label), std::string(255, 'L'));
  EXPECT_EQ(out_[0].label_overlong, 1);
  EXPECT_EQ(out_[1].label_overlong, 0);
  EXPECT_STREQ(out_[0].text_s2, "");
  EXPECT_EQ(std::string(out_[0].device_path), std::string(40, 'p'));
  EXPECT_EQ(std::string(out_[0].text_s7), std::string(31, '7'));
  EXPECT_STREQ(out_[0].text_s8, "ctl1");
  EXPECT_STREQ(out_[1].label, "label2") << "the next entry by its length";
}

// A label is the key by which a server picks its disks: one that was cut to
// its field names no disk, not even the one its first 255 characters spell,
// in every form of the list; one that fits is its name, 255 characters too.
TEST_F(NsDiskTest, CutLabelNamesNoDisk) {
  const std::string name(255, 'm');
  struct {
    const char* what;
    std::string label;
    bool whole;
  } cases[] = {{"255 characters", name, true},
               {"256 characters", name + "x", false},
               {"300 characters", name + std::string(45, 'x'), false},
               {"short", "m0", true}};
  // Every label length runs through each of the three forms.
  for (int form : {2062, 23, 21}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " form " + std::to_string(form));
      change_ns([&](xrpeer::NsState& s) {
        xrpeer::NsDisk d = disk(1);
        d.label = c.label;
        s.disks.disks = {d};
      });
      // Knob settings per form: 2062 leaves both knobs on, 23 refuses only 2062, and 21 refuses
      // 2062 and 23.
      change_knob(2062, [&](xrpeer::CommandKnob& k) { k.unsupported = form != 2062; });
      change_knob(23, [&](xrpeer::CommandKnob& k) { k.unsupported = form == 21; });
      ASSERT_EQ(get(0, 1, 0, nullptr), 1) << err_;
      // Only labels longer than 255 are flagged; exactly 255 characters still counts as whole.
      EXPECT_EQ(out_[0].label_overlong, c.whole ? 0 : 1);
      EXPECT_EQ(std::string(out_[0].label), c.label.substr(0, 255)) << "kept for display";
      // The display text is the same for the 255-character and 256-character labels, yet only the
      // whole one matches its own text.
      EXPECT_EQ(ns_disk_label_is(&out_[0], c.label.substr(0, 255).c_str()), c.whole);
      // s2 decodes as "serial1" after any label length, so a long label is skipped completely and
      // not read into the following string.
      EXPECT_STREQ(out_[0].text_s2, "serial1") << "the next string";
    }
  }
}

TEST_F(NsDiskTest, MalformedRepliesAreRefused) {
  const xrpeer::DiskFault faults[] = {
      xrpeer::DiskFault::LengthPastEnd, xrpeer::DiskFault::LengthShort,
      xrpeer::DiskFault::Unterminated, xrpeer::DiskFault::CountTooHigh};
  // Each fault is placed on entry 2 of 3, or on entry 0 for a count that is too high. With room
  // for 10, the page reaches the fault and the call must fail with EINVAL, both in err_ and in
  // errno.
  for (auto f : faults) {
    set_disks(3, 7);
    change_ns([&](xrpeer::NsState& s) {
      s.disks.fault = f;
      s.disks.fault_entry = f == xrpeer::DiskFault::CountTooHigh ? 0 : 2;
    });
    EXPECT_EQ(get(0, 10, 0, nullptr), -1) << int(f);
    EXPECT_STREQ(err_, "Invalid argument");
    EXPECT_EQ(errno, W_EINVAL);
  }
  // A page that stops before the broken entry is fine.
  EXPECT_EQ(get(0, 2, 0, nullptr), 2);
  // A reply longer than the buffer.
  change_knob(2062, [](xrpeer::CommandKnob& k) { k.oversize = 9000; });
  // The reply is longer than the buffer and is refused. reconnect() then gives the next request a
  // fresh connection, as after each cut reply below.
  EXPECT_EQ(get(0, 2, 0, nullptr), -1);
  reconnect();
  // A reply cut before its count and generation: those fields would be the
  // request's own bytes (a rescan "done", a generation 0 "changed").
  for (uint32_t length : {24u, 39u}) {
    SCOPED_TRACE(length);
    change_knob(2062, [&](xrpeer::CommandKnob& k) { k.oversize = length; });
    EXPECT_EQ(get(0, 0, 1, nullptr), -1) << "a rescan";
    EXPECT_STREQ(err_, "Invalid argument");
    reconnect();
    int generation = 7;
    // A later page with a cut reply is refused, and the caller's generation stays 7 and is not
    // overwritten.
    EXPECT_EQ(get(32, 2, 0, &generation), -1) << "a later page";
    EXPECT_EQ(generation, 7);
    reconnect();
  }
  change_knob(2062, [](xrpeer::CommandKnob& k) { k.oversize = 0; });
  // 0x8000 is 32768, one past 0x7FFF, the largest index that 15 bits hold.
  EXPECT_EQ(FsmGetDisks(sock_, 0x8000, 1, 0, out_.data(), nullptr, err_, sizeof err_), -1)
      << "an index the 15 bits cannot carry";
  // Asking for one record with no record buffer is refused.
  EXPECT_EQ(FsmGetDisks(sock_, 0, 1, 0, nullptr, nullptr, err_, sizeof err_), -1);
}

// FsmUnpackString copies at most size-1 characters and terminates them. It always returns the
// position just past the source's own zero, here src+7, however much was kept. Size 4 keeps "abc".
// Size 0 writes nothing. Size 1 writes only the terminator.
TEST(NsDiskUnpack, UnpackString) {
  const char src[] = "abcdef\0next";
  char t[8];
  EXPECT_EQ(FsmUnpackString(src, t, 4), src + 7);
  EXPECT_STREQ(t, "abc");
  EXPECT_EQ(FsmUnpackString(src, t, 7), src + 7);
  EXPECT_STREQ(t, "abcdef");
  t[0] = 'z';
  EXPECT_EQ(FsmUnpackString(src, t, 0), src + 7);
  EXPECT_EQ(t[0], 'z');
  EXPECT_EQ(FsmUnpackString(src, t, 1), src + 7);
  EXPECT_STREQ(t, "");
  EXPECT_EQ(FsmUnpackString(src + 6, t, 8), src + 7) << "empty consumes its zero";
}

// The entry layout is a big-endian length at 0 and the sector size at 36, with the strings from
// 40. Eight strings of "x\0" take 16 bytes, so 40+16 gives 56.
TEST(NsDiskUnpack, EntryBounds) {
  // Fixed part and eight one-character strings: 56 bytes.
  std::vector<uint8_t> e(56, 0);
  fsm_put_be32(e.data(), 0, 56);
  fsm_put_be32(e.data(), 36, 4096);
  // The letters go at 40, 42, …, 54. e[55] stays 0 and terminates the eighth string, which the
  // "unterminated" case below overwrites.
  for (int i = 0; i < 8; ++i) e[40 + 2 * i] = uint8_t('a' + i);
  ns_disk_t d;
  size_t len = 0;
  ASSERT_EQ(ns_disk_entry_unpack(e.data(), e.size(), &d, &len), 0);
  EXPECT_EQ(len, 56u);
  EXPECT_STREQ(d.label, "a");
  EXPECT_STREQ(d.text_s2, "b");
  EXPECT_STREQ(d.device_path, "c");
  EXPECT_STREQ(d.text_s8, "h");
  EXPECT_EQ(d.sector_size, 4096u);
  struct {
    const char* what;
    uint32_t length;
    size_t avail;
    int last_byte;
  } bad[] = {{"length past avail", 56, 55, 0},
             {"length below fixed part", 47, 56, 0},
             {"last string unterminated", 56, 56, 'x'},
             {"avail too small", 56, 10, 0}};
  // Each case patches only the length word and byte 55 of a copy of the valid entry, and passes
  // its own avail, so exactly one bound is broken at a time.
  for (auto& b : bad) {
    std::vector<uint8_t> c = e;
    fsm_put_be32(c.data(), 0, b.length);
    c[55] = uint8_t(b.last_byte);
    EXPECT_EQ(ns_disk_entry_unpack(c.data(), b.avail, &d, &len), W_EINVAL) << b.what;
  }
}

}  // namespace
