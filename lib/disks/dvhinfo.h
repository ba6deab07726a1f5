// One path to a disk: the dvhinfo record, its flags and unusable reasons, and
// the operation that opens a device and fills in its identity.
//
// A LUN may be seen through several paths; each is one dvhinfo record. Two
// records lead to the same LUN when their serial and inquiry texts are both
// equal. The caller owns its records and the handle XrOpen_Device puts into
// one (closed by XrClose_Device of the label code).
//
// Process-wide state (controller_names, wrap_seen, the I/O block pool) has
// no lock: the disk library is used by one thread at a time, and callers must
// not open or identify two devices at the same time.
//
// Console lines go to standard output, flushed, only when the verbosity
// exceeds the line's threshold. Message buffers (errtext) hold at least
// DISK_ERRTEXT_SIZE characters; texts are cut to fit.
#pragma once

#include <cstdint>
#include <string>

#include "winsim/winio.h"

constexpr int DISK_ERRTEXT_SIZE = 256;

// Cylinder, head and sector geometry of a device (see the geometry module).
struct geometry {
  int64_t capacity;    // blocks
  int64_t cylinders;
  int32_t heads;
  int32_t sectors;     // per track
  int32_t bps;         // bytes per sector
  int32_t cap_bps;     // block length reported by READ CAPACITY
};

struct dvhinfo {
  HANDLE handle;            // 0 when closed; INVALID_HANDLE_VALUE after a failed open
  int32_t mode;             // left 0 by every builder of records
  char devname[256];        // device name after the "\\.\" prefix ("PhysicalDrive%d")
  char cfgname[256];        // configured name; the volume records take their paths from it
  char label[256];          // expected label name, then the name read from the label
  char controller[64];
  char serial[64];
  char inquiry[32];         // vendor 8, product 16, revision 4, NUL
  int32_t ctlr_index;       // 1..255 into controller_names; 0 when not known
  int32_t port;             // SCSI port number (the "hba")
  int32_t lun;
  int32_t voltype;          // kind of label found
  int32_t sector_size;      // recorded in the label
  int32_t ctq_depth;        // recorded in the label
  int32_t efi_found;
  uint8_t gpt_tail[64];     // copy of the GPT header from its disk GUID on
  uint32_t flags;           // DVH_* below
  int64_t size;             // data size in sectors recorded in the label
  int64_t max_vtoc;
  int64_t max_efi;
  int64_t max_size;
  geometry geom;            // geometry used for labels
  geometry geom_orig;       // the geometry as read, squared with the old limits
  int64_t raw_capacity;     // blocks of the device; 0 when unknown
  char drives[1024];        // drive letters on the disk (the labeler fills it)
  int32_t unusable;         // reason, 0 when usable
  char new_label[256];      // requested for the next label write
  int32_t new_voltype;
  int64_t new_size;
  int32_t new_ctq_depth;
  int32_t size_defaulted;
};

enum : uint32_t {
  DVH_AVT = 0x1,
  DVH_RDAC = 0x2,
  DVH_ACTIVE = 0x4,
  DVH_PASSIVE = 0x8,
  DVH_HBA_GIVEN = 0x10,
  DVH_LUN_GIVEN = 0x20,
  DVH_CAPACITY_GIVEN = 0x40,
  DVH_GEOMETRY_GIVEN = 0x80,
  DVH_NO_FAILOVER = 0x100,
  DVH_CONTROLLER_KNOWN = 0x200,
  DVH_MULTIPATH = 0x1000000,
  DVH_TOO_LARGE = 0x2000000,
  DVH_DEFERRED_CLOSE = 0x10000000,
  DVH_LABEL_NOT_VERIFIED = 0x20000000,
  DVH_UNUSABLE = 0x40000000,
  DVH_UNAVAILABLE = 0x80000000u,
};

// Unusable reasons (dvhinfo.unusable).
enum : int {
  UNUSABLE_NONE = 0,
  UNUSABLE_NO_INQUIRY = 1,
  UNUSABLE_LUNZ = 2,
  UNUSABLE_WRONG_CONTROLLER = 3,
  UNUSABLE_NO_LABEL_READ = 4,
  UNUSABLE_NO_DATA_IO = 5,
  UNUSABLE_NO_LAST_BLOCK = 6,
  UNUSABLE_NO_FIRST_BLOCK = 7,
  UNUSABLE_WRAP_31 = 8,
  UNUSABLE_WRAP_32 = 9,
  UNUSABLE_PASSIVE = 10,
  UNUSABLE_SECTOR_SIZE = 11,
  UNUSABLE_LABEL_MISSING = 12,
  UNUSABLE_AVT_OFF = 13,
  UNUSABLE_UTM_LUN = 14,
  UNUSABLE_NO_BLOCK_DEVICE = 15,
  UNUSABLE_REASONS = 16,
};

// The 16 reason texts, index = reason.
extern const char* const unusable_reasons[UNUSABLE_REASONS];

// Controller names by index; index 0 is never used. Only grows.
constexpr int CONTROLLER_NAMES = 256;
constexpr int CONTROLLER_NAME_SIZE = 64;
extern char controller_names[CONTROLLER_NAMES][CONTROLLER_NAME_SIZE];

// Set when a block-number wrap (reason 8 or 9) was recorded in the process.
// The label writer does not go by it: whether a LUN wraps is a property of
// that LUN, and is checked on it (lun_area_reachable).
extern int wrap_seen;

// Debug level of the disk library, 0 at start; while it is negative the disk
// routines and the server's disk-type loader print debug lines.
extern int disk_debug_level;

// Opens "\\.\<devname>" and fills the record's address, geometry, identity
// and controller index. 0 opened and identified; -1 failure (errtext, when
// given, receives one line for a failed open); -2 the inquiry filter rejected
// the device. `interactive` is accepted for the callers that pass it and not used.
int XrOpen_Device(dvhinfo* d, int verbosity, char* errtext, int interactive = 0);

// The identity run on the open handle: SCSI address (port, then LUN), geometry,
// sector-size check, inquiry and filter. 0, -1 or -2 as above.
int get_scsi_address(dvhinfo* d, int verbosity);

// Whether a serial text (64 characters at most) names one LUN of the model
// its inquiry text (32) describes. One that is empty or "unknown", or that
// holds nothing but the model's own words (blanks aside, a start of the
// vendor, product and revision fields that takes in the whole vendor, as a
// page 0x83 T10 identifier of a LUN without a serial number does),
// identifies nothing: every LUN of that model would carry it.
bool disk_serial_identifies(const char* serial, const char* inquiry);
// The same for a whole identifier text of any length.
bool disk_serial_identifies(const std::string& serial, const char* inquiry);

// Whether two paths lead to the same LUN: their serial numbers (64
// characters at most) and inquiry texts (32) are both equal, and the serial
// identifies a LUN (disk_serial_identifies). A serial that identifies
// nothing never makes two paths one LUN (two disks of one model without
// serial numbers would compare equal).
bool disk_same_lun(const char* serial_a, const char* inquiry_a, const char* serial_b,
                   const char* inquiry_b);
inline bool disk_same_lun(const dvhinfo& a, const dvhinfo& b) {
  return disk_same_lun(a.serial, a.inquiry, b.serial, b.inquiry);
}

// A path's identity as disk_same_lun judges it, decided once per path: its
// serial and inquiry texts (not copied: they must outlive the identity),
// whether the serial identifies a LUN, and a hash of the two texts, so that
// paths are grouped through a map keyed on identity (lunfirsts.h) rather
// than compared with every other path. Nothing here allocates.
struct LunIdentity {
  const char* serial = nullptr;   // 64 characters at most, NUL-ended when shorter
  const char* inquiry = nullptr;  // 32 at most
  uint64_t hash = 0;              // of both texts as compared
  bool identifies = false;        // disk_serial_identifies
};
LunIdentity lun_identity(const char* serial, const char* inquiry);
inline LunIdentity lun_identity(const dvhinfo& d) { return lun_identity(d.serial, d.inquiry); }
// Whether both texts are equal, as disk_same_lun compares them (the hash
// first).
bool lun_identity_texts_equal(const LunIdentity& a, const LunIdentity& b);
// disk_same_lun of the two paths.
inline bool lun_identity_same(const LunIdentity& a, const LunIdentity& b) {
  return a.identifies && lun_identity_texts_equal(a, b);
}

// Marks the record unusable for `reason`; reasons 8 and 9 set wrap_seen and
// DVH_TOO_LARGE and keep the path state unless clear_path_state is set.
void disk_set_unusable(dvhinfo* d, int reason, int clear_path_state);

// 1 when min <= bps <= max and bps is a power of two, else 0.
int sector_size_valid(uint32_t bps, uint32_t min, uint32_t max);

// The controller index of `controller` in controller_names, entering it in the
// first empty slot; -1 when all 255 slots hold other names.
int controller_index(const char* controller);

#ifdef XRFS_TESTING
// Back to the start state: controller names, wrap_seen and the I/O block pool
// (the device stand-in's pending requests are dropped first).
void disk_lib_reset_for_tests();
#endif
