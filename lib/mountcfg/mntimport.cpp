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

// The options pair and its 64-bit form set mntoptions and no mask bit.
bool options_line(MntArgs* r, const CfgLine* line) {
  const char* name = line->name;
  uint64_t v = line->is_number[0] ? static_cast<uint64_t>(line->number[0]) : 0;
  if (strcasecmp(name, "mntoptions") == 0 || strcasecmp(name, "MountOptions64") == 0)
    r->mntoptions = v;
  else if (strcasecmp(name, "MountOptions") == 0)
    r->mntoptions |= v;
  else if (strcasecmp(name, "MountOptions2") == 0)
    r->mntoptions |= v << 32;
  else
    return false;
  return true;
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
    if (options_line(r, line)) continue;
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
      int width = MntDescWidth(row);
      int64_t v = line->number[0];
      // Negative values are taken and cut to the width, as the driver's
      // own option parser does.
      if (width == 0 || !line->is_number[0] ||
          (v >= 0 && static_cast<uint64_t>(v) > width_max(width))) {
        msg_set(buffer, length, "Value '%s' is invalid in file %s.\n", line->name, path);
        rc = W_EAGAIN;
        break;
      }
      if (v != 0 || row->min == 0) MntDescSet(row, r, static_cast<uint64_t>(v));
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
