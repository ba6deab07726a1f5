// Importing a mount record from an options file: one "name=value" line per
// option, '#' comments, read by the line database in its options mode.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/base/numtext.h"
#include "mountcfg/cfgdb.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/msgbuf.h"
#include "winsim/status.h"

namespace {

// The largest value a numeric row of this width takes.
uint64_t width_max(int width) {
  return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

const MntDesc* find_row(const char* name) {
  for (const MntDesc* row = MntDescTable; row->type != MNTDESC_TYPE_END; ++row)
    if ((row->reg_name && strcasecmp(row->reg_name, name) == 0) ||
        strcasecmp(row->keyword, name) == 0)
      return row;
  return nullptr;
}

// The value of a line for a field of width bytes: the whole number (a
// 64-bit one with its top bit set too), or a negative one cut to the width,
// as the driver's own option parser takes it. False for a text that is not
// a number or a number the field cannot hold.
bool field_value(const char* text, int width, uint64_t* out) {
  uint64_t magnitude = 0;
  bool negative = false;
  if (width == 0 || !strpbrk(text, "0123456789") ||
      !parse_size_magnitude(text, &magnitude, &negative))
    return false;
  if (negative) {
    if (magnitude > (uint64_t{1} << 63)) return false;
    *out = (0 - magnitude) & width_max(width);
    return true;
  }
  if (magnitude > width_max(width)) return false;
  *out = magnitude;
  return true;
}

// The options word, its two 32-bit halves and its 64-bit name set
// mntoptions (the caller marks the word given). 1 taken, 0 not such a line, -1 a value the
// word or half cannot take.
int options_line(MntArgs* r, const CfgLine* line) {
  const char* name = line->name;
  bool whole = strcasecmp(name, "mntoptions") == 0 || strcasecmp(name, "MountOptions64") == 0;
  bool low = strcasecmp(name, "MountOptions") == 0;
  bool high = strcasecmp(name, "MountOptions2") == 0;
  if (!whole && !low && !high) return 0;
  uint64_t v = 0;
  if (!field_value(line->field[0], whole ? 8 : 4, &v)) return -1;
  if (whole)
    r->mntoptions = v;
  else
    r->mntoptions |= low ? v : v << 32;
  return 1;
}

}  // namespace

int MntArgsImport(const char* path, char* buffer, int length, uint64_t* mask, MntArgs** out) {
  MntDescAssignBits();
  msg_clear(buffer, length);
  if (mask) *mask = 0;
  if (out) *out = nullptr;
  if (!path || !out) return W_EINVAL;
  MntArgs* r = MntArgsNew();
  if (!r) {
    msg_set(buffer, length, "Error(%d) out of memory.\n", W_ENOMEM);
    return W_ENOMEM;
  }
  CfgDb* db = nullptr;
  int rc = CfgDbOpen(path, FILE_OPEN_READ, CFG_MODE_OPTIONS, &db, buffer, length);
  if (rc != 0) {
    MntArgsFree(&r);
    return rc;
  }
  uint64_t given = 0;
  for (const CfgLine* line = db->first; line && rc == 0; line = line->next) {
    if (!line->name || !line->field[0]) continue;  // no value
    if (strcmp(line->name, "LastErr") == 0 || strcmp(line->name, "LastErrTm") == 0) break;
    int word = options_line(r, line);
    if (word > 0) {
      given |= mnt_bit(MNTBIT_MNTOPTIONS);
      continue;
    }
    if (word < 0) {
      msg_set(buffer, length, "Value '%s' is invalid in file %s.\n", line->name, path);
      rc = W_EAGAIN;
      break;
    }
    const MntDesc* row = find_row(line->name);
    if (!row) {
      msg_set(buffer, length, "Parameter '%s' is unknown in %s.\n", line->name, path);
      rc = W_EAGAIN;
      break;
    }
    if (row->type == MNTDESC_TYPE_TEXT) {
      // A text longer than its field holds is refused: cut, a name or mount
      // point would name another file system or folder.
      if (strnlen(line->field[0], MNT_TEXT_SIZE) > row->max) {
        msg_set(buffer, length, "Value '%s' is invalid in file %s.\n", line->name, path);
        rc = W_EAGAIN;
        break;
      }
      char* field = MntDescText(row, r);
      snprintf(field, MNT_TEXT_SIZE, "%s", line->field[0]);
    } else {
      uint64_t v = 0;
      if (!field_value(line->field[0], MntDescWidth(row), &v)) {
        msg_set(buffer, length, "Value '%s' is invalid in file %s.\n", line->name, path);
        rc = W_EAGAIN;
        break;
      }
      if (v != 0 || row->min == 0) MntDescSet(row, r, v);
    }
    given |= mnt_bit(row->bit);
  }
  CfgDbClose(&db, 0, nullptr, 0);
  if (rc != 0) {
    MntArgsFree(&r);
    return rc;
  }
  if (mask) *mask = given;
  *out = r;
  return 0;
}
