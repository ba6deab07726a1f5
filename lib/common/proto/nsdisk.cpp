// The name-server disk list; see nsdisk.h.
#include "common/proto/nsdisk.h"

#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/nsreq.h"
#include "common/proto/nsreq_impl.h"
#include "winsim/status.h"

namespace {

// Packed entry offsets.
enum : size_t {
  // Packed entry layout: a big-endian length word at 0 gives the entry's own size, fixed words and
  // bytes run up to 39, and the eight strings start at 40.
  kLength = 0, kW4 = 4, kW8 = 8, kFlags = 12, kSectors = 16, kW24 = 24, kW28 = 28,
  kB32 = 32, kB33 = 33, kB34 = 34, kSectorSize = 36, kStrings = 40,
};
// The smallest entry the unpacker accepts is the 40 fixed bytes plus eight bare terminators, 48
// bytes.
constexpr size_t kStringCount = 8;

// Copies the terminated string at src[0..avail) into target (bound bytes).
// Returns the bytes consumed, terminator included, or 0 when no terminator
// lies within avail.
size_t unpack_bounded(const uint8_t* src, size_t avail, char* target, int bound) {
  // The terminator is sought within avail first, so FsmUnpackString, which reads until a NUL,
  // never runs past the entry. Example: "ab\0" with avail 5 finds the NUL at 2 and returns 3.
  const void* end = memchr(src, 0, avail);
  if (!end) return 0;
  FsmUnpackString(reinterpret_cast<const char*>(src), target, bound);
  return size_t(static_cast<const uint8_t*>(end) - src) + 1;
}

struct FormInfo {
  uint16_t command;
  int size;
};
// Forms are tried in this order; a form refused as unsupported moves on to the next. The two newer
// forms share the 8192-byte packed reply, and form 21 carries one fixed record.
constexpr FormInfo kForms[] = {
    {PM_MSG_DISKS, NS_DISK_REPLY_SIZE},
    {PM_MSG_DISKS_V2, NS_DISK_REPLY_SIZE},
    {PM_MSG_DISKS_V1, NS_DISK_REPLY_SIZE_V1},
};

}  // namespace

const char* FsmUnpackString(const char* source, char* target, int bound) {
  int left = bound;
  const char* s = source;
  char* t = target;
  // The whole source is walked even after target is full, so the result always points past the
  // terminator. Example: bound 3 and "abcd" give "ab" and return source + 5.
  while (*s) {
    if (left > 1) {
      *t++ = *s;
      --left;
    }
    ++s;
  }
  // t advances only while left > 1, so with bound 1 only the terminator is written. With a bound
  // of 0 or less nothing is written.
  if (bound > 0) *t = '\0';
  return s + 1;
}

bool ns_disk_label_is(const ns_disk_t* d, const char* name) {
  // The overlong check comes first, so a cut label never matches even when its first 255
  // characters equal name.
  return !d->label_overlong && strncmp(d->label, name, sizeof d->label) == 0;
}

int ns_disk_entry_unpack(const uint8_t* entry, size_t avail, ns_disk_t* out, size_t* length) {
  // avail is checked before the length word is read, so the fixed words at 0..39 stay inside the
  // reply.
  if (avail < kStrings + kStringCount) return W_EINVAL;
  uint32_t len = fsm_get_be32(entry, kLength);
  // len must cover the fixed part and eight terminators and lie within avail. The strings are then
  // searched only within len, never in the next entry.
  if (len < kStrings + kStringCount || len > avail) return W_EINVAL;
  ns_disk_t d{};
  d.entry_w4 = fsm_get_be32(entry, kW4);
  d.entry_w8 = fsm_get_be32(entry, kW8);
  d.path_flags = fsm_get_be32(entry, kFlags);
  d.sectors = fsm_get_be64(entry, kSectors);
  d.entry_w24 = fsm_get_be32(entry, kW24);
  d.entry_w28 = fsm_get_be32(entry, kW28);
  d.entry_b32 = entry[kB32];
  d.entry_b33 = entry[kB33];
  d.entry_b34 = entry[kB34];
  d.sector_size = fsm_get_be32(entry, kSectorSize);
  // The strings in their packed order, each bounded by its field.
  struct {
    char* field;
    int size;
  } strings[kStringCount] = {
      {d.label, sizeof d.label},         {d.text_s2, sizeof d.text_s2},
      {d.device_path, sizeof d.device_path}, {d.raw_device, sizeof d.raw_device},
      {d.text_s5, sizeof d.text_s5},     {d.text_s6, sizeof d.text_s6},
      {d.text_s7, sizeof d.text_s7},     {d.text_s8, sizeof d.text_s8},
  };
  size_t pos = kStrings;
  for (auto& s : strings) {
    // The pos < len test keeps len - pos from wrapping. A string starting at or past the entry's
    // end counts as unterminated.
    size_t used = pos < len ? unpack_bounded(entry + pos, len - pos, s.field, s.size) : 0;
    if (used == 0) return W_EINVAL;
    // The label is a key: one cut to its field must not pass for a shorter
    // name (used counts the terminator).
    if (s.field == d.label && used > sizeof d.label) d.label_overlong = 1;
    pos += used;
  }
  *out = d;
  *length = len;
  return 0;
}

void ns_disk_v1_unpack(const uint8_t* r, ns_disk_t* out) {
  ns_disk_t d{};
  d.entry_w4 = fsm_get_be32(r, 0);
  d.entry_w8 = fsm_get_be32(r, 4);
  d.sectors = fsm_get_be64(r, 8);
  d.entry_w24 = fsm_get_be32(r, 16);
  d.entry_w28 = fsm_get_be32(r, 20);
  auto text = [&](char* field, size_t size, size_t off) {
    memcpy(field, r + off, size);
    // The last byte is forced to NUL, so text that fills its field loses its final character.
    field[size - 1] = '\0';
  };
  text(d.label, sizeof d.label, 24);
  // The raw bytes are tested because the copy above is already terminated.
  d.label_overlong = memchr(r + 24, 0, sizeof d.label) == nullptr;
  text(d.text_s7, sizeof d.text_s7, 280);
  text(d.text_s8, sizeof d.text_s8, 312);
  text(d.text_s2, sizeof d.text_s2, 376);
  text(d.device_path, sizeof d.device_path, 440);
  text(d.raw_device, sizeof d.raw_device, 696);
  d.path_flags = fsm_get_be32(r, 952);
  d.entry_b32 = r[956];
  d.entry_b33 = r[957];
  d.sector_size = fsm_get_be32(r, 960);
  *out = d;
}

int FsmGetDisks(int socket, int first_index, int max_count, int refresh, ns_disk_t* out,
                int* generation, char* err, int err_size) {
  // A negative count becomes 0: the reply's status and generation are still read, but no record is
  // written.
  if (max_count < 0) max_count = 0;
  // out may be null only when no record can be written.
  if (first_index < 0 || first_index > NS_DISK_MAX_INDEX || (max_count > 0 && !out)) {
    ns_fail_code(W_EINVAL, err, err_size);
    return -1;
  }
  // first_index is at most 0x7FFF, so it never reaches the refresh bit 15.
  uint16_t index_word = uint16_t(first_index | (refresh ? NS_DISK_REFRESH : 0));
  for (const FormInfo& form : kForms) {
    auto* buf = static_cast<uint8_t*>(XR_ALLOC(size_t(form.size) + 16));
    if (!buf) {
      ns_fail_code(W_ENOMEM, err, err_size);
      return -1;
    }
    memset(buf, 0, size_t(form.size) + 16);
    fsm_put_be16(buf, PM_OFF_COMMAND, form.command);
    // Only the 8192-byte forms carry the payload size and the maximum entry count.
    if (form.size == NS_DISK_REPLY_SIZE) {
      fsm_put_be16(buf, PM_OFF_PORT, uint16_t(form.size - NS_DISK_ENTRIES_OFFSET));
      fsm_put_be32(buf, PM_OFF_WORD36, uint32_t(max_count));
    }
    fsm_put_be16(buf, PM_OFF_INDEX, index_word);
    // Only the record goes out; the reply may fill the buffer.
    int code = 0;
    if (FsmRequest(socket, buf, PM_MSG_SIZE, form.size, &code, 1) != 0) {
      // A refusal of this form frees the buffer and tries the next, older command.
      bool unsupported = code == FSM_MSG_UNSUPPORTED && buf[FSM_HDR_ERROR_FLAG] == FSM_MSG_ERROR_FLAG;
      XR_FREE(buf);
      if (unsupported) continue;
      ns_fail_code(code != 0 ? code : W_EINVAL, err, err_size);
      return -1;
    }
    int result = 0;
    uint32_t reply_length = fsm_get_be32(buf, FSM_HDR_FRAME) & FSM_MSG_MAX_LENGTH;
    // The status, count and generation must be the reply's: in one cut
    // before them they would be the request's own bytes.
    if (reply_length < uint32_t(NS_DISK_ENTRIES_OFFSET)) {
      XR_FREE(buf);
      ns_fail_code(W_EINVAL, err, err_size);
      return -1;
    }
    if (fsm_get_be16(buf, PM_OFF_STATUS) != 0) {
      result = 0;
    } else if (form.size == NS_DISK_REPLY_SIZE) {
      int reply_generation = int(fsm_get_be32(buf, PM_OFF_WORD32));
      // A nonzero index word means a later page or a refresh. A generation that changed then
      // returns -2 with no records and the new generation stored. A plain first page just adopts
      // the generation.
      if (index_word != 0 && generation && *generation != reply_generation) {
        *generation = reply_generation;
        XR_FREE(buf);
        return -2;
      }
      if (generation) *generation = reply_generation;
      int count = fsm_get_be16(buf, PM_OFF_PORT);
      // Entries beyond max_count in the reply are not read.
      int n = count < max_count ? count : max_count;
      size_t pos = NS_DISK_ENTRIES_OFFSET;
      for (int i = 0; i < n; ++i) {
        size_t length = 0;
        // avail becomes 0 when pos has passed the reply, so the unpack fails instead of reading
        // beyond it.
        size_t avail = pos < reply_length ? reply_length - pos : 0;
        if (ns_disk_entry_unpack(buf + pos, avail, &out[i], &length) != 0) {
          XR_FREE(buf);
          ns_fail_code(W_EINVAL, err, err_size);
          return -1;
        }
        // length never exceeds avail, so pos stays within reply_length.
        pos += length;
      }
      result = n;
    } else {
      if (generation) *generation = 0;
      if (max_count >= 1) {
        // The record must end inside the reply: 1024 + 964 = 1988 bytes.
        if (reply_length < uint32_t(NS_DISK_V1_RECORD + NS_DISK_V1_RECORD_SIZE)) {
          XR_FREE(buf);
          ns_fail_code(W_EINVAL, err, err_size);
          return -1;
        }
        ns_disk_v1_unpack(buf + NS_DISK_V1_RECORD, &out[0]);
        result = 1;
      }
    }
    XR_FREE(buf);
    ns_clear(err, err_size);
    return result;
  }
  // This is reached only when every form was refused as unsupported.
  ns_text(err, err_size, "message not supported");
  return -1;
}
