// Disk scan, the LUN readability test and volume discovery; see diskscan.h.
#include "disks/diskscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "disks/drivelist.h"
#include "disks/dump.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbytes.h"
#include "disks/lunfirsts.h"
#include "disks/ovlp.h"
#include "disks/say.h"
#include "disks/scsi.h"
#include "disks/textline.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

using disks_detail::get_be16;
using disks_detail::get_be32;
using disks_detail::say;

namespace {

// The filter-list change volume discovery is gathering on this thread, or
// null when a scan runs on its own.
thread_local FilterDrivesUpdate* t_filter_update = nullptr;

// Makes the gathered change and logs what did not take, as the clear and
// the adds each log their failure.
void apply_filter_update(const FilterDrivesUpdate& update) {
  const FilterDrivesResult r = filter_drives_apply(update);
  if (update.clear && (r.list_was_absent || r.status != 0))
    lib_hooks.syslog_hook(SYSLOG_NOTICE, "Can't clear registry entries for filter\n");
  for (const std::string& name : r.not_added)
    lib_hooks.syslog_hook(SYSLOG_NOTICE, "Can't add %s to filter registry\n", name.c_str());
}

struct VolumeIndex;

// A node of the volume list: the record first, so a list is handed out as
// pointers to its records. The first node also knows the last one, so that
// appending does not walk the list (a scan appends one record per path),
// and the list's index, so that an insert does not compare the record with
// every one before it.
struct volume_node {
  ns_disk_t vol;
  volume_node* next;
  volume_node* tail;    // in the first node: the last node; elsewhere unused
  VolumeIndex* index;   // in the first node: the list's index; elsewhere unused
  LunIdentity id;       // of vol's serial and inquiry texts
  uint64_t seq;         // place in the list, from 0
};
static_assert(std::is_standard_layout_v<volume_node>);
static_assert(offsetof(volume_node, vol) == 0);

// The records of one label: the first, and the first after it of another
// LUN (null while there is none).
struct LabelHolders {
  volume_node* first;
  volume_node* other;
};

// What an insert asks of the list before it: the first record of the new
// record's LUN, and the first record of another LUN with its label.
struct VolumeIndex {
  LunFirsts<volume_node> luns;
  std::unordered_map<std::string_view, LabelHolders> labels;  // label texts of the nodes
  uint64_t records = 0;
};

std::string_view label_of(const ns_disk_t& v) {
  return {v.label, strnlen(v.label, sizeof v.label)};
}

// The first record in index with label of a LUN other than id's, or null. The
// records of a label up to its `other` are all one LUN (the first's), so when
// id is that LUN the answer is `other`.
volume_node* other_lun_with(const VolumeIndex& index, std::string_view label,
                            const LunIdentity& id) {
  auto it = index.labels.find(label);
  if (it == index.labels.end()) return nullptr;
  const LabelHolders& h = it->second;
  return lun_identity_same(h.first->id, id) ? h.other : h.first;
}

// Enters node (not yet linked) in index. Throws std::bad_alloc with index
// as it was.
void index_enter(VolumeIndex& index, volume_node* node) {
  auto [it, fresh] = index.labels.try_emplace(label_of(node->vol), LabelHolders{node, nullptr});
  const bool other =
      !fresh && !it->second.other && !lun_identity_same(it->second.first->id, node->id);
  if (other) it->second.other = node;
  try {
    index.luns.enter(node->id, node);
  } catch (const std::bad_alloc&) {
    if (fresh) index.labels.erase(it);
    if (other) it->second.other = nullptr;
    throw;
  }
  ++index.records;
}

volume_node* node_of(const ns_disk_t* v) {
  return reinterpret_cast<volume_node*>(const_cast<ns_disk_t*>(v));
}

constexpr int64_t k2to31 = int64_t{1} << 31;
constexpr int64_t k2to32 = int64_t{1} << 32;

void set_offset(ovlp* o, int64_t offset) {
  o->overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o->overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
}

// Reads block `block` (bps bytes) into the aligned buffer of o. On any
// failure the block's event is closed and cleared and the device closed.
int read_one_block(dvhinfo* d, ovlp* o, int64_t block, const char* what, int verbosity) {
  const char* dev = d->devname;
  const int bps = d->geom.bps;
  int64_t offset = 0;
  int err = ERROR_INVALID_PARAMETER;
  bool ok = false;
  if (block >= 0 && !__builtin_mul_overflow(block, int64_t{bps}, &offset)) {
    say(verbosity, 3, "Reading %s %s at 0x%" PRIx64 " (0x%08x/0x%08x)\n", dev, what,
        static_cast<uint64_t>(offset), static_cast<unsigned>(static_cast<uint64_t>(offset) >> 32),
        static_cast<unsigned>(offset));
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(d->handle, to, nullptr, FILE_BEGIN)) {
      err = static_cast<int>(GetLastError());
      say(verbosity, 2, "Cannot seek \"%s\" to %s - error %d\n", dev, what, err);
    } else {
      set_offset(o, offset);
      DWORD got = 0;
      int stage = OVLP_DONE;
      err = 0;
      if (!ReadFile(d->handle, label_io_buffer(o), static_cast<DWORD>(bps), &got, &o->overlapped)) {
        err = static_cast<int>(GetLastError());
        if (err != ERROR_IO_PENDING)
          stage = OVLP_ISSUE;
        else
          err = ovlp_wait_result(d->handle, o, &got, &stage);
      }
      if (stage == OVLP_ISSUE)
        say(verbosity, 2, "Cannot read %s from device \"%s\" - error %d\n", what, dev, err);
      else if (stage == OVLP_WAIT)
        say(verbosity, 2, "Cannot wait for read of %s from \"%s\" - error %d\n", what, dev, err);
      else if (stage == OVLP_RESULT)
        say(verbosity, 2, "Cannot get of %s read results from \"%s\" - error %d\n", what, dev, err);
      else if (got < static_cast<DWORD>(bps))
        say(verbosity, 2, "Short read of %s from \"%s\"\n", what, dev);
      else
        ok = true;
    }
  } else {
    say(verbosity, 2, "Cannot seek \"%s\" to %s - error %d\n", dev, what, err);
  }
  if (ok) return 0;
  if (o->overlapped.hEvent) {
    CloseHandle(o->overlapped.hEvent);
    o->overlapped.hEvent = nullptr;
  }
  XrClose_Device(d);
  return -1;
}

// 1 when block `block` reads back as block 0, 0 when it does not, -1 when
// it cannot be read (the device is then closed).
int compare_with_block0(dvhinfo* d, ovlp* first, int64_t block, const char* what, int verbosity,
                        uint32_t io_size) {
  int err = 0;
  ovlp* o = ovlp_get(io_size + LABEL_IO_SLACK, &err, "read_cmp");
  if (!o) return -1;
  int wrap = -1;
  if (read_one_block(d, o, block, what, verbosity) == 0) {
    const int bps = d->geom.bps;
    wrap = std::memcmp(label_io_buffer(o), label_io_buffer(first), static_cast<size_t>(bps)) == 0;
    if (wrap && verbosity > 2) {
      std::printf("verify_lun_readable: %s: apparent wrap at %s\n", d->devname, what);
      char title[320];
      std::snprintf(title, sizeof title, "%s block 0:\n", d->devname);
      dump_stdout(title, label_io_buffer(first), bps, 1);
      std::snprintf(title, sizeof title, "%s %s:\n", d->devname, what);
      dump_stdout(title, label_io_buffer(o), bps, 1);
    }
  }
  ovlp_put(o);
  return wrap;
}

// The readability test counts a block that cannot be read as a wrap.
bool wraps_at(dvhinfo* d, ovlp* first, int64_t block, const char* what, int verbosity,
              uint32_t io_size) {
  return compare_with_block0(d, first, block, what, verbosity, io_size) != 0;
}

// Blocks of 4096 bytes, or of one sector when sectors are larger.
uint32_t compare_io_size(int bps) { return std::max<uint32_t>(4096, static_cast<uint32_t>(bps)); }

}  // namespace

int verify_lun_readable(dvhinfo* d, int verbosity, int clear_path_state) {
  d->flags &= ~DVH_TOO_LARGE;
  if (d->geom.bps <= 0) d->geom.bps = 512;
  const int bps = d->geom.bps;
  const uint32_t io_size = compare_io_size(bps);
  int err = 0;
  ovlp* b0 = io_size <= (1u << 24) ? ovlp_get(io_size + LABEL_IO_SLACK, &err, "vfy0") : nullptr;
  ovlp* b1 = b0 ? ovlp_get(io_size + LABEL_IO_SLACK, &err, "vfy1") : nullptr;
  if (!b0 || !b1) {
    ovlp_put(b0);
    ovlp_put(b1);
    say(verbosity, 2, "%s: Cannot set-up to verify device \"%s\" - (%d).\n",
        lib_settings.program_name, d->devname, err);
    disk_set_unusable(d, UNUSABLE_NO_DATA_IO, 1);
    return -1;
  }
  int rc = 0;
  int wrap_reason = 0;
  const int64_t vh_blocks = VHSIZE / bps;
  int64_t last_a = 0;
  if (__builtin_add_overflow(vh_blocks, d->size - 1, &last_a)) last_a = INT64_MAX;
  // The data's own last block: geom.capacity is the label geometry's, which
  // ends before the LUN does, so a size past the LUN would pass unread.
  const int64_t last = last_a;
  if (read_one_block(d, b0, 0, "first block", verbosity) != 0) {
    disk_set_unusable(d, UNUSABLE_NO_FIRST_BLOCK, 1);
    rc = -1;
  } else {
    say(verbosity, 2,
        "verify_lun_readable: VHSIZE/0x%x, dvhinfo->geom.bps/0x%x, dvhinfo->size - 1/0x%" PRIx64
        ", last_block/0x%" PRIx64 " last_block_a/0x%" PRIx64 "\n",
        VHSIZE, bps, static_cast<uint64_t>(d->size - 1), static_cast<uint64_t>(last),
        static_cast<uint64_t>(last_a));
    if (read_one_block(d, b1, last, "last block", verbosity) != 0) {
      disk_set_unusable(d, UNUSABLE_NO_LAST_BLOCK, 1);
      rc = -1;
    } else if (last >= k2to31) {
      if (wraps_at(d, b0, k2to31, "block 0x80000000", verbosity, io_size)) {
        wrap_reason = UNUSABLE_WRAP_31;
        disk_set_unusable(d, wrap_reason, clear_path_state);
        rc = -1;
      } else if (last >= k2to32 && wraps_at(d, b0, k2to32, "block 0x100000000", verbosity, io_size)) {
        // A data area that stays below 2^32 blocks never reaches the wrap.
        if (d->size >= k2to32) {
          wrap_reason = UNUSABLE_WRAP_32;
          disk_set_unusable(d, wrap_reason, clear_path_state);
          rc = -1;
        }
      }
    }
  }
  ovlp_put(b0);
  ovlp_put(b1);

  const geometry& g = d->geom;
  if (wrap_reason && g.capacity && g.cylinders && g.heads && g.sectors && g.bps >= 1 &&
      g.bps <= 4096) {
    const int64_t limit = wrap_reason == UNUSABLE_WRAP_31 ? k2to31 : k2to32;
    const int64_t v = VHSIZE / g.bps;
    const int64_t f = vtoc_maxsize(d, 1);
    d->max_vtoc = std::min(f != 0 && f + v <= limit ? f : limit - v, vtoc_data_limit(g.bps));
    d->max_efi = efi_hyfs_maxsize(d, limit, verbosity);
    d->max_size = d->max_efi != 0 ? d->max_efi : d->max_vtoc;
  }
  if (rc == 0) {
    d->flags &= ~DVH_UNUSABLE;
    d->unusable = 0;
  }
  return rc;
}

int lun_area_reachable(dvhinfo* d, int64_t offset, int64_t len, int verbosity) {
  if (d->geom.bps <= 0) d->geom.bps = 512;
  const int bps = d->geom.bps;
  if (offset < 0 || len <= 0 || offset > INT64_MAX - len) return -1;
  const int64_t last = (offset + len - 1) / bps;
  if (last < k2to31) return 1;
  const uint32_t io_size = compare_io_size(bps);
  int err = 0;
  ovlp* b0 = io_size <= (1u << 24) ? ovlp_get(io_size + LABEL_IO_SLACK, &err, "vfy0") : nullptr;
  if (!b0) return -1;
  int result = 1;
  if (read_one_block(d, b0, 0, "first block", verbosity) != 0) {
    result = -1;
  } else {
    for (const auto& [block, what] : {std::pair<int64_t, const char*>{k2to31, "block 0x80000000"},
                                      std::pair<int64_t, const char*>{k2to32, "block 0x100000000"}}) {
      if (last < block) break;
      const int wrap = compare_with_block0(d, b0, block, what, verbosity, io_size);
      if (wrap != 0) {
        result = wrap < 0 ? -1 : 0;
        break;
      }
    }
  }
  ovlp_put(b0);
  return result;
}

// ---- the scans ----

int disk_scan_try_device(dvhinfo* tmpl, int* count, dvhinfo** table, int verbosity) {
  std::memcpy(tmpl->cfgname, tmpl->devname, sizeof tmpl->cfgname);
  const int rc = XrOpen_Device(tmpl, verbosity, nullptr);
  if (rc != 0) {
    if (verbosity > 4)
      std::fprintf(stderr, "XrOpen_Device = %d '%s', errno %d @ line # %d\n", rc, tmpl->devname,
                   errno, 9799);
    return -1;
  }
  if (!table) return 0;
  const size_t bytes = (static_cast<size_t>(*count) + 1) * sizeof(dvhinfo);
  auto* grown = static_cast<dvhinfo*>(*table ? std::realloc(*table, bytes) : std::malloc(bytes));
  if (!grown) {
    if (*table)
      std::fprintf(stderr, "%s: Cannot realloc 0x%" PRIx64 " bytes\n", lib_settings.program_name,
                   static_cast<uint64_t>(bytes));
    else
      std::fprintf(stderr, "%s: Cannot malloc %" PRId64 " bytes\n", lib_settings.program_name,
                   static_cast<int64_t>(bytes));
    XrClose_Device(tmpl);  // the record is not kept, nor its handle
    return -1;
  }
  *table = grown;
  std::memcpy(&grown[*count], tmpl, sizeof(dvhinfo));
  ++*count;
  debug_hook(*count);
  return 0;
}

const char* path_state_name(uint32_t flags) {
  if (flags & DVH_ACTIVE)
    return (flags & DVH_AVT) ? "Active " : (flags & DVH_RDAC) ? "Primary " : "Available ";
  if (flags & DVH_PASSIVE)
    return (flags & DVH_AVT) ? "Passive " : (flags & DVH_RDAC) ? "Secondary " : "Standby";
  if (flags & DVH_DEFERRED_CLOSE) return "Deferred Close ";
  if (flags & DVH_LABEL_NOT_VERIFIED) return "Label Not Verified ";
  if (flags & DVH_UNUSABLE) return "Unusable";
  if (flags & DVH_UNAVAILABLE) return "UnAvail";
  return "UnInit";
}

const char* failover_name(uint32_t flags) {
  if (flags & DVH_AVT) return "AVT";
  if (flags & DVH_RDAC) return "RDAC";
  if (flags & DVH_NO_FAILOVER) return "NO";
  return "UnKnown";
}

void print_path_config(const dvhinfo* d) {
  const char* p = lib_settings.program_name;
  std::printf("%s:   usage=%s\n", p, path_state_name(d->flags));
  std::printf("%s:   failover=%s\n", p, failover_name(d->flags));
  std::printf("%s:   hba=%d\n", p, d->port);
  std::printf("%s:   lun=%d\n", p, d->lun);
  std::printf("%s:   capacity=%" PRId64 "\n", p, d->geom.capacity);
  std::printf("%s:   geometry=%" PRId64 "/%d/%d/%d\n", p, d->geom.cylinders, d->geom.heads,
              d->geom.sectors, d->geom.bps);
  std::printf("%s:   verify=%s\n", p, d->label);
  std::fflush(stdout);
}

namespace {

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A whole decimal number of the token (no sign but '-', no trailing
// characters) within [min, max]; a value the field cannot hold is refused,
// never cut.
bool whole_number(const char* text, int64_t min, int64_t max, int64_t* out) {
  if (*text != '-' && (*text < '0' || *text > '9')) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// geometry=CYL/HEADS/SECT/BPS, each a whole number above 0 that its field holds.
bool geometry_value(const char* text, geometry* g) {
  std::string parts[4];
  int n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p != '/')
      parts[n] += *p;
    else if (++n == 4)
      return false;
  }
  if (n != 3) return false;
  int64_t v[4];
  if (!whole_number(parts[0].c_str(), 1, INT64_MAX, &v[0])) return false;
  for (int i = 1; i < 4; ++i)
    if (!whole_number(parts[i].c_str(), 1, INT32_MAX, &v[i])) return false;
  g->cylinders = v[0];
  g->heads = static_cast<int32_t>(v[1]);
  g->sectors = static_cast<int32_t>(v[2]);
  g->bps = static_cast<int32_t>(v[3]);
  return true;
}

bool file_exists(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0;
}

// The entry being read from the device-path file.
struct PathEntry {
  dvhinfo tmpl;
  char device[256];
  char verify[256];
  int tokens;
  void reset() {
    std::memset(&tmpl, 0, sizeof tmpl);
    tmpl.flags = DVH_ACTIVE;
    device[0] = 0;
    verify[0] = 0;
    tokens = 0;
  }
};

void close_entry(PathEntry& e, const char* only_device, int* count, dvhinfo** table,
                 int verbosity, bool at_end) {
  const char* prog = lib_settings.program_name;
  std::snprintf(e.tmpl.devname, sizeof e.tmpl.devname, "%s", e.device);
  std::snprintf(e.tmpl.label, sizeof e.tmpl.label, "%s", e.verify);
  if (!only_device || std::strcmp(only_device, e.device) == 0) {
    if (disk_scan_try_device(&e.tmpl, count, table, verbosity) != 0) {
      std::printf(at_end ? "%s: disk_scan_try_device erred <%s>\n"
                         : "%s: disk_scan_try_device failed for <%s>\n",
                  prog, e.device);
      print_path_config(&e.tmpl);
    } else {
      if (verbosity > 1) {
        std::printf("%s: Explicitly configured <%s>\n", prog, e.device);
        print_path_config(&e.tmpl);
      }
      if (!table) XrClose_Device(&e.tmpl);  // nowhere to keep the handle
    }
  }
  std::fflush(stdout);
  e.reset();
}

}  // namespace

int disk_scan_explicit(const char* only_device, int* count, dvhinfo** table, int verbosity) {
  const char* prog = lib_settings.program_name;
  std::string path;
  if (const char* env = std::getenv("XRPATHS")) {
    if (std::strcmp(env, "none") == 0) return 0;
    path.assign(env, strnlen(env, 255));
  } else {
    path = std::string(get_install_root()) + "/config/xrpaths";
  }
  std::string host;
  if (!winsim::host_path(path, &host) || !file_exists(host)) {
    say(verbosity, 2, "%s: %s does not exist, trying %s.txt\n", prog, path.c_str(), path.c_str());
    path += ".txt";
    if (!winsim::host_path(path, &host) || !file_exists(host)) {
      say(verbosity, 2, "%s: %s does not exist, reverting to implicit scan.\n", prog, path.c_str());
      return 0;
    }
  }
  // Opened only as a regular file: one replaced by a FIFO after a check of
  // its name would never answer.
  const int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0 && (errno == winsim::NOT_A_REGULAR_FILE || errno == EISDIR)) {
    say(verbosity, 2, "%s: <%s> is not a regular file - %s\n", prog, path.c_str(),
        std::strerror(errno));
    return 0;
  }
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    say(verbosity, 2, "%s: Cannot open %s - %s\n", prog, path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 0;
  }
  PathEntry e;
  e.reset();
  std::string text;
  int line_no = 0;
  for (TextLine got; (got = read_text_line(f, DISK_PATHS_LINE_MAX, &text)) != TextLine::End;) {
    ++line_no;
    if (got == TextLine::TooLong) {
      // Read in pieces, its tail would be taken as a line of its own, and a
      // device name cut at the piece's end would name another device.
      std::fprintf(stderr, "%s: Line # %d of file \"%s\" is longer than %d characters; it is "
                   "skipped\n", prog, line_no, path.c_str(), DISK_PATHS_LINE_MAX);
      continue;
    }
    if (text.find('\0') != std::string::npos) {
      // The tokens would end at it: a name cut there names another device,
      // and what follows it (usage=, verify=) would be lost unsaid.
      std::fprintf(stderr, "%s: Line # %d of file \"%s\" holds a NUL byte; it is skipped\n",
                   prog, line_no, path.c_str());
      continue;
    }
    if (text.empty() || text[0] == '#') continue;
    char* line = text.data();
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \t,", &save); tok; tok = strtok_r(nullptr, " \t,", &save)) {
      if (tok[0] == '#') break;
      if (e.tokens > 0 &&
          (starts_with(tok, "directory=") || starts_with(tok, "wildcard=") ||
           starts_with(tok, "device=")))
        close_entry(e, only_device, count, table, verbosity, false);
      if (starts_with(tok, "directory=")) {
        disk_scan_implicit(tok + 10, nullptr, count, table, verbosity);
        break;
      }
      if (starts_with(tok, "device=")) {
        std::snprintf(e.device, sizeof e.device, "%s", tok + 7);
        ++e.tokens;
        continue;
      }
      if (e.tokens == 0) {
        std::printf("%s: Cannot understand <%s>\n", prog, tok);
        std::printf("%s:   Expecting device=, directory= or wildcard=\n", prog);
        std::fflush(stdout);
        continue;
      }
      dvhinfo& t = e.tmpl;
      bool known = true;
      if (starts_with(tok, "usage=")) {
        const char* v = tok + 6;
        static const char* const passive[] = {"Pass", "pass", "Stan", "stan", "Seco", "seco"};
        for (const char* p : passive)
          if (std::strncmp(v, p, 4) == 0) {
            t.flags |= DVH_PASSIVE;
            t.flags &= ~DVH_ACTIVE;
          }
      } else if (starts_with(tok, "hba=") || starts_with(tok, "lun=")) {
        const bool hba = tok[0] == 'h';
        int64_t v = 0;
        known = whole_number(tok + 4, 0, INT32_MAX, &v);
        if (known) {
          (hba ? t.port : t.lun) = static_cast<int32_t>(v);
          t.flags |= hba ? DVH_HBA_GIVEN : DVH_LUN_GIVEN;
        }
      } else if (starts_with(tok, "failover=")) {
        const char* v = tok + 9;
        if (!std::strcmp(v, "NO") || !std::strcmp(v, "no"))
          t.flags |= DVH_NO_FAILOVER;
        else if (!std::strcmp(v, "AVT") || !std::strcmp(v, "avt"))
          t.flags |= DVH_AVT;
        else if (!std::strcmp(v, "RDAC") || !std::strcmp(v, "rdac"))
          t.flags |= DVH_RDAC;
      } else if (starts_with(tok, "verify=")) {
        std::snprintf(e.verify, sizeof e.verify, "%s", tok + 7);
      } else if (starts_with(tok, "capacity=")) {
        int64_t cap = 0;
        known = whole_number(tok + 9, 1, INT64_MAX, &cap);
        if (known) {
          t.geom.capacity = cap;
          t.flags |= DVH_CAPACITY_GIVEN;
        }
      } else if (starts_with(tok, "geometry=")) {
        geometry g = t.geom;
        known = geometry_value(tok + 9, &g);
        if (known) {
          t.geom = g;
          t.flags |= DVH_GEOMETRY_GIVEN;
        }
      } else {
        known = false;
      }
      if (known) {
        ++e.tokens;
      } else {
        std::fprintf(stderr, "%s: Unknown keyword in file \"%s\" on line # %d <%s>\n", prog,
                     path.c_str(), line_no, tok);
      }
    }
  }
  if (e.tokens > 0) close_entry(e, only_device, count, table, verbosity, true);
  std::fclose(f);
  return 1;
}

int disk_scan_implicit(const char* /*dir*/, const char* /*pattern*/, int* count, dvhinfo** table,
                       int verbosity) {
  // Within volume discovery the list is replaced at its end, in one step;
  // a scan on its own clears it (in one step) at once.
  if (t_filter_update != nullptr)
    t_filter_update->clear = true, t_filter_update->names.clear();
  else if (filter_drives_clear() != 0)
    lib_hooks.syslog_hook(SYSLOG_NOTICE, "Can't clear registry entries for filter\n");
  int misses = 0;
  for (int n = 0; misses < DISK_SCAN_MAX_MISSES; ++n) {
    dvhinfo t;
    std::memset(&t, 0, sizeof t);
    t.flags = DVH_ACTIVE;
    std::snprintf(t.devname, sizeof t.devname, "PhysicalDrive%d", n);
    if (disk_scan_try_device(&t, count, table, verbosity) == 0) {
      misses = 0;
      if (!table) XrClose_Device(&t);
    } else {
      ++misses;
    }
  }
  return 0;
}

void disk_scan_platform_extra(dvhinfo* /*table*/, int* /*count*/, int /*flag*/,
                              int /*verbosity*/) {}

int path_sort_compare(const dvhinfo* a, const dvhinfo* b) {
  auto key = [](const dvhinfo* d) {
    return ((d->flags & DVH_PASSIVE) ? 1 : 0) << 24 | (d->ctlr_index & 0xFF) << 16 |
           (d->port & 0xFF) << 8 | (d->lun & 0xFF);
  };
  return key(a) - key(b);
}

// ---- volume discovery ----

const ns_disk_t* volume_list_next(const ns_disk_t* v) {
  const volume_node* n = node_of(v)->next;
  return n ? &n->vol : nullptr;
}

ns_disk_t* volume_list_next(ns_disk_t* v) {
  volume_node* n = node_of(v)->next;
  return n ? &n->vol : nullptr;
}

void volume_list_free(ns_disk_t** list) {
  volume_node* n = *list ? node_of(*list) : nullptr;
  if (n) delete n->index;
  while (n) {
    volume_node* next = n->next;
    XR_FREE(n);
    n = next;
  }
  *list = nullptr;
}

int volume_list_insert(const ns_disk_t* vol, ns_disk_t** list) {
  volume_node* head = *list ? node_of(*list) : nullptr;
  // Another path is a record of the same LUN (serial and inquiry), not one
  // with the same label: a cloned or snapshot LUN carries a copied label.
  // What a walk of the list in order finds, from its index: the first record
  // of vol's LUN, and the first of another LUN with vol's label, which is
  // said when it comes before a record that refuses vol.
  const LunIdentity id = lun_identity(vol->text_s2, vol->text_s7);
  const volume_node* same = head ? head->index->luns.find(id) : nullptr;
  const volume_node* other = head ? other_lun_with(*head->index, label_of(*vol), id) : nullptr;
  const bool refused = same && lib_settings.no_multiple_paths;
  if (other && (!refused || other->seq < same->seq)) {
    // Listed as its own disk; the server's start refuses the pair.
    lib_hooks.syslog_hook(SYSLOG_WARNING,
                          "Disk %s (serial %s) carries the label \"%s\" of another LUN, disk "
                          "%s (serial %s); both are listed\n",
                          vol->raw_device, vol->text_s2, vol->label, other->vol.raw_device,
                          other->vol.text_s2);
  }
  if (refused) return 0;
  auto* node = static_cast<volume_node*>(XR_ALLOC_ALIGNED(8, sizeof(volume_node)));
  if (!node) return -1;
  std::memcpy(&node->vol, vol, sizeof(ns_disk_t));
  node->next = nullptr;
  node->tail = node;
  node->index = nullptr;
  node->id = lun_identity(node->vol.text_s2, node->vol.text_s7);
  try {
    VolumeIndex* index = head ? head->index : new VolumeIndex;
    node->seq = index->records;
    try {
      index_enter(*index, node);
    } catch (const std::bad_alloc&) {
      if (!head) delete index;
      throw;
    }
    if (!head) node->index = index;
  } catch (const std::bad_alloc&) {
    XR_FREE(node);
    return -1;
  }
  if (head) {
    head->tail->next = node;
    head->tail = node;
  } else {
    *list = &node->vol;
  }
  return 1;
}

namespace {

// The fields of a volume record that come from the path itself.
void fill_path_fields(ns_disk_t* vol, const dvhinfo* d) {
  vol->entry_w4 = VHSIZE;
  vol->entry_w8 = VHSIZE;
  xstrcopy(vol->text_s7, sizeof vol->text_s7, d->inquiry, sizeof d->inquiry);
  xstrcopy(vol->text_s8, sizeof vol->text_s8, d->controller, sizeof d->controller);
  xstrcopy(vol->text_s2, sizeof vol->text_s2, d->serial, sizeof d->serial);
  xstrcopy(vol->device_path, sizeof vol->device_path, d->cfgname, sizeof d->cfgname);
  xstrcopy(vol->raw_device, sizeof vol->raw_device, d->devname, sizeof d->devname);
  xstrcopy(vol->text_s5, sizeof vol->text_s5, d->cfgname, sizeof d->cfgname);
  xstrcopy(vol->text_s6, sizeof vol->text_s6, d->devname, sizeof d->devname);
  vol->path_flags = d->flags;
  vol->entry_b32 = static_cast<uint8_t>(d->port);
  vol->entry_b33 = static_cast<uint8_t>(d->lun);
  vol->entry_b34 = static_cast<uint8_t>(d->ctlr_index);
}

ns_disk_t* new_volume_record() {
  auto* vol = static_cast<ns_disk_t*>(XR_ALLOC_ALIGNED(4096, sizeof(ns_disk_t)));
  if (vol) std::memset(vol, 0, sizeof *vol);
  return vol;
}

}  // namespace

namespace {

// A label of this system that discovery drops: said in the log, with the
// LUN and the check that failed.
void log_damaged_label(const dvhinfo* d, const char* check) {
  lib_hooks.syslog_hook(SYSLOG_NOTICE, "Disk %s (serial %s) has a damaged XRFS label (%s); it is not used\n",
                        d->devname, d->serial, check);
}

}  // namespace

int get_xrfs_disk_label(dvhinfo* d, ns_disk_t* vol) {
  if (d->flags & DVH_UNUSABLE) return 0;
  label_buffers* b = label_buffers_alloc();
  if (!b) {
    lib_hooks.syslog_hook(SYSLOG_CRITICAL, "Cannot malloc space for volume discovery (%d)\n",
                          12);
    return -1;
  }
  int result = 0;
  do {
    if (XrReadLabel(d, b, 0, nullptr) != 0) break;
    const uint8_t* s = b->primary;
    const uint32_t magic = get_be32(s, VH_OFF_MAGIC);
    int64_t size = 0;
    int bs = 0, ctq = 0, type = 0, found = 0;
    int64_t block_at = -1;
    if (magic == VH_MAGIC || magic == VH_MAGIC_GEOMETRY) {
      if (label_checksum(s, VH_SIZE) != 0) {
        log_damaged_label(d, "bad volume header checksum");
        break;
      }
      const int entry = vh_label_dir_entry(s);
      if (entry < 0) break;  // another system's volume header
      uint64_t end = 0;
      if (!vh_data_fits(s, d, &end)) {
        // Its size would be handed out as a volume larger than its disk.
        lib_hooks.syslog_hook(SYSLOG_NOTICE,
                              "Disk %s (serial %s) has an XRFS volume header whose data ends at "
                              "sector %" PRIu64 " of %u bytes, past the end of the LUN at block "
                              "%" PRId64 " of %d bytes; it is not used\n",
                              d->devname, d->serial, end,
                              get_be16(s, VH_OFF_SECBYTES) ? get_be16(s, VH_OFF_SECBYTES) : 512u,
                              d->raw_capacity, d->geom.bps);
        break;
      }
      size = get_be32(s, VH_OFF_PT);
      bs = get_be16(s, VH_OFF_SECBYTES);
      if (bs == 0) bs = 512;
      block_at = int64_t{static_cast<int32_t>(get_be32(s, VH_OFF_VDIR + VH_VDIR_SIZE * entry + 8))} * 512;
      ctq = (get_be32(s, VH_OFF_DP_FLAGS) & VH_DP_CTQ_VALID) ? s[VH_OFF_CTQ_DEPTH] : 0;
      type = XRLABEL_XRFS;
    } else {
      int lba = 0;
      const char* damage = nullptr;
      if (efi_parse_label_why(d, s, 0, &size, &lba, &found, &damage) != XRLABEL_XRFS_EFI) {
        if (damage) log_damaged_label(d, damage);
        break;
      }
      bs = d->geom.bps > 0 ? d->geom.bps : 512;
      block_at = int64_t{lba} * bs;
      type = XRLABEL_XRFS_EFI;
    }
    // The block comes from disk: all of it must lie inside the label read.
    if (block_at < 0 || block_at > LABEL_READ_SIZE - LABEL_BLOCK_SIZE ||
        !label_block_valid(s + block_at)) {
      log_damaged_label(d, "bad label block");
      break;
    }
    uint8_t block[LABEL_BLOCK_SIZE];
    std::memcpy(block, s + block_at, LABEL_BLOCK_SIZE);
    // Its name becomes the volume's, by which servers pick their disks: one
    // cut to its field could be another disk's name.
    char whole[LB_NAME_SIZE];
    if (label_block_name(block, whole) != 0) {
      log_damaged_label(d, "label name longer than 255 characters");
      break;
    }
    d->voltype = type;
    d->efi_found = found;
    std::memset(vol, 0, sizeof *vol);
    label_block_normalize(block, d, type);
    const char* name = reinterpret_cast<const char*>(block + LB_OFF_NAME);
    fill_path_fields(vol, d);
    xstrcopy(vol->label, sizeof vol->label, name, LB_NAME_SIZE);
    vol->sectors = static_cast<uint64_t>(size);
    vol->sector_size = static_cast<uint32_t>(bs);
    xstrcopy(d->label, sizeof d->label, name, LB_NAME_SIZE);
    d->ctq_depth = ctq != 0 ? ctq : block[LB_OFF_CTQ_DEPTH];
    d->size = size;
    d->sector_size = bs;
    result = 1;
  } while (false);
  label_buffers_free(b);
  return result;
}

int disk_scan_finalize(dvhinfo* d, ns_disk_t** list, dvhinfo* /*table*/, int /*count*/,
                       int* added) {
  ns_disk_t* vol = new_volume_record();
  if (!vol) return -1;
  const int r = get_xrfs_disk_label(d, vol);
  if (r < 0) {
    XrClose_Device(d);
    XR_FREE(vol);
    return -1;
  }
  if (r == 1 && verify_lun_readable(d, 0, 1) != 0) {
    lib_hooks.syslog_hook(SYSLOG_NOTICE,
                          "Disk %s has a valid XRFS label, but cannot be used by this system",
                          d->devname);
    if (!(d->flags & DVH_UNUSABLE)) disk_set_unusable(d, UNUSABLE_NO_DATA_IO, 1);
  }
  XrClose_Device(d);
  int rc = 0;
  if (r != 1 || (d->flags & DVH_UNUSABLE)) {
    disk_set_unusable(d, UNUSABLE_NO_LABEL_READ, 1);
  } else {
    if (t_filter_update != nullptr)
      t_filter_update->names.emplace_back(d->devname);
    else if (filter_drives_add(d->devname) != 0)
      lib_hooks.syslog_hook(SYSLOG_NOTICE, "Can't add %s to filter registry\n", d->devname);
    const int ins = volume_list_insert(vol, list);
    if (ins < 0)
      rc = -1;
    else
      *added += ins;
  }
  XR_FREE(vol);
  return rc;
}

int merge_xrfs_disk_label(dvhinfo* active, dvhinfo* passive, ns_disk_t** list, int* added) {
  if (active->flags & DVH_UNUSABLE) return 0;
  ns_disk_t* vol = new_volume_record();
  if (!vol) return -1;
  fill_path_fields(vol, passive);
  xstrcopy(vol->label, sizeof vol->label, active->label, sizeof active->label);
  vol->sectors = static_cast<uint64_t>(active->size);
  vol->sector_size = static_cast<uint32_t>(active->sector_size);
  XrClose_Device(passive);
  const int ins = volume_list_insert(vol, list);
  if (ins > 0) *added += ins;
  XR_FREE(vol);
  return ins < 0 ? -1 : 0;
}

int XrDskVolumes(ns_disk_t** list, uint32_t* checksum) {
  volume_list_free(list);
  // The filter driver's list changes once, at the end, with what this
  // discovery found.
  FilterDrivesUpdate update;
  struct Gather {
    explicit Gather(FilterDrivesUpdate* u) { t_filter_update = u; }
    ~Gather() { t_filter_update = nullptr; }
  } gather(&update);
  int count = 0;
  dvhinfo* table = nullptr;
  if (disk_scan_explicit(nullptr, &count, &table, 0) == 0)
    disk_scan_implicit("", nullptr, &count, &table, 0);
  disk_scan_platform_extra(table, &count, 0, 0);
  if (count > 1)
    std::stable_sort(table, table + count, [](const dvhinfo& a, const dvhinfo& b) {
      return path_sort_compare(&a, &b) < 0;
    });
  int added = 0;
  // The first path of each LUN that was active once its turn ended: a
  // passive path takes its label from the first active path before it.
  LunFirsts<dvhinfo> active_of;
  for (int i = 0; i < count; ++i) {
    dvhinfo* d = &table[i];
    const LunIdentity id = lun_identity(*d);  // the texts stay as the scan read them
    const bool skipped = d->flags & DVH_MULTIPATH;
    if (!skipped && (d->flags & DVH_ACTIVE)) {
      disk_scan_finalize(d, list, table, count, &added);
    } else if (!skipped && (d->flags & DVH_PASSIVE)) {
      if (dvhinfo* active = active_of.find(id)) {
        merge_xrfs_disk_label(active, d, list, &added);
      } else {
        // An orphan passive path is used as the active one.
        d->flags &= ~DVH_PASSIVE;
        d->flags |= DVH_ACTIVE;
        disk_scan_finalize(d, list, table, count, &added);
      }
    }
    if (d->flags & DVH_ACTIVE) active_of.enter(id, d);
  }
  // The scan opened every path; the skipped ones are closed here.
  for (int i = 0; i < count; ++i) XrClose_Device(&table[i]);
  std::free(table);
  apply_filter_update(update);

  if (checksum) {
    uint32_t r = 55665, total = 0;
    for (const ns_disk_t* v = *list; v; v = volume_list_next(v)) {
      uint8_t bytes[512];
      std::memcpy(bytes, v, sizeof bytes);
      for (int k = 0; k < 128; ++k) {
        uint32_t w;
        std::memcpy(&w, bytes + 4 * k, 4);  // host order, as the record lies in memory
        const uint32_t t = (r >> 8) ^ w;
        r = (t + r) * 52845u + 22719u;
        total += r;
      }
    }
    *checksum = total;
  }
  ovlp_free_all();
  return added;
}
