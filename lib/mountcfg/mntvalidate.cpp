// Range checks of mount records against the mount description table, and the
// DLAN checks.
#include <cstring>

#include "common/base/numtext.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/msgbuf.h"
#include "winsim/status.h"

namespace {

// Each bound in a failure message takes at most 16 characters.
constexpr int kBoundText = 17;

// When format_size fails, the bound is left as an empty string, so the message is still written,
// only without that number.
void bound_text(uint64_t value, char out[kBoundText]) {
  if (!format_size(value, out, kBoundText)) out[0] = '\0';
}

}  // namespace

// Walks the description table up to its end row and checks only the rows whose bit is set in the
// mask, or every row when mask is null. A text row fails when its length exceeds max, and a
// numeric row fails outside min to max. Each failure appends one block of text to the buffer and
// is counted. The return value is that count, or 1 when r is null. The caller's mask is
// overwritten with the bits that failed.
int MntArgsValidate(const MntArgs* r, uint64_t* mask, char* buffer, int length) {
  MntDescAssignBits();
  msg_clear(buffer, length);
  if (!r) return 1;
  uint64_t selected = mask ? *mask : MNTMASK_ALL;
  uint64_t failed = 0;
  int count = 0;
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row) {
    if (!(selected & mnt_bit(row->bit))) continue;
    const char* reason = nullptr;
    if (row->type == MNTDESC_TYPE_TEXT) {
      // Texts have no minimum here; an unterminated field counts as too long.
      if (strnlen(MntDescText(row, r), MNT_TEXT_SIZE) > row->max) reason = "Too many characters.";
    } else if (MntDescWidth(row) != 0) {
      uint64_t v = MntDescGet(row, r);
      if (v < row->min || v > row->max) reason = "Value out of range.";
    } else {
      // A non-text row whose width is zero cannot be read, so it is always reported as out of
      // range.
      reason = "Value out of range.";
    }
    if (!reason) continue;
    failed |= mnt_bit(row->bit);
    ++count;
    char mn[kBoundText], mx[kBoundText], def[kBoundText];
    bound_text(row->min, mn);
    bound_text(row->max, mx);
    bound_text(row->def, def);
    msg_append(buffer, length,
               "%s\n\n%s\n\nERROR: %s\n\nVALID RANGE: %s to %s\nDEFAULT VALUE: %s\nHELP KEYWORD: "
               "%s\n",
               row->display_name, row->help, reason, mn, mx, def, row->keyword);
  }
  // The mount-point check writes from the end of the text already in the buffer, so its own
  // clearing and message leave the range failures above it in place. With no buffer it gets a null
  // pointer and a length of zero.
  if (selected & mnt_bit(MNTBIT_MNTPOINT)) {
    int used = msg_used(buffer, length);
    char* rest = buffer ? buffer + used : nullptr;
    if (MntArgsCheckMntPoint(r, rest, buffer ? length - used : 0) != 0) {
      failed |= mnt_bit(MNTBIT_MNTPOINT);
      ++count;
    }
  }
  if (mask) *mask = failed;
  return count;
}

// Stops at the first failure and returns W_EINVAL with just that one message. The order is: a
// server with no NIC, both roles at once, the ranges in table order, then the flags.
int MntArgsCheckDlan(const MntArgs* r, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!r) return W_EINVAL;
  const DlanBlock& g = r->dlan_global;
  bool server = (r->mntoptions & MNTOPT_DLAN_SERVER) != 0;
  bool client = (r->mntoptions & MNTOPT_DLAN_CLIENT) != 0;
  if (server && r->numnicargs == 0) {
    msg_set(buffer, length, "At least 1 NIC must be selected\nfor DLAN servers");
    return W_EINVAL;
  }
  if (server && client) {
    msg_set(buffer, length, "DLAN Cannot be both Client and Server.");
    return W_EINVAL;
  }
  struct Range {
    uint32_t value;
    const char* name;
    int low, high;
    const char* format;
  };
  const char* kSeconds = "Invalid value for '%s'\nValid range: %d to %d seconds";
  const char* kKilo = "Invalid value for '%s'\nValid range: %dK to %dK";
  const char* kPlain = "Invalid value for '%s'\nValid range: %d to %d";
  const Range ranges[] = {
      {g.ConnectTimeout, "DLAN Connection Timeout", 40, 600, kSeconds},
      {g.Windowsize, "DLAN TCP Window Size", 8, 2048, kKilo},
      {g.Sbufsize, "DLAN Transfer Buffer Size", 32, 1024, kKilo},
      {g.Sbufcount, "DLAN Transfer Buffer Count", 4, 128, kPlain},
      {g.Ndmons, "DLAN Thread Count", 2, 32, kPlain},
      {g.Lbufcount, "DLAN Buffer Count", 4, 32, kPlain},
      {g.XferTimeout, "DLAN Transfer Timeout", 20, 600, kSeconds},
  };
  // Both bounds are inclusive: a ConnectTimeout of 40 or 600 passes, while 39 or 601 fails.
  for (const Range& range : ranges) {
    if (range.value < static_cast<uint32_t>(range.low) ||
        range.value > static_cast<uint32_t>(range.high)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      msg_set(buffer, length, range.format, range.name, range.low, range.high);
#pragma GCC diagnostic pop
      return W_EINVAL;
    }
  }
  // Only the two low bits may be set: flags of 3 pass, while 4 fails.
  if (g.flags & ~uint32_t{3}) {
    msg_set(buffer, length, "Invalid value for Proxy Flags (0x%X).", g.flags);
    return W_EINVAL;
  }
  return 0;
}
