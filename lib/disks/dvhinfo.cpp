// Unusable reasons, the controller table, wrap_seen and the sector-size
// check; see dvhinfo.h.
#include "disks/dvhinfo.h"

#include <cstring>
#include <string>

#include "disks/inquiry.h"
#include "disks/listing.h"
#include "disks/ovlp.h"
#include "disks/raidtab.h"
#include "winsim/devmap.h"

const char* const unusable_reasons[UNUSABLE_REASONS] = {
    "Perfectly usable",
    "Unable to perform basic SCSI inquiry",
    "CLARiiON dummy LUNZ device",
    "Assigned to wrong CLARiiON controller",
    "Unable to read label",
    "Unable to test data I/O",
    "Unable to read last data block",
    "Unable to read first data block",
    "Apparent wrap after 31 bits of SCSI block number",
    "Apparent wrap after 32 bits of SCSI block number",
    "Passive path",
    "Unsupported disk sector size",
    "Expected label not found",
    "AVT not enabled on RAID",
    "UTM LUN",
    "No block device (unsupported label type)",
};

char controller_names[CONTROLLER_NAMES][CONTROLLER_NAME_SIZE];
int wrap_seen = 0;
int disk_debug_level = 0;

void disk_set_unusable(dvhinfo* d, int reason, int clear_path_state) {
  d->flags |= DVH_UNUSABLE;
  d->unusable = reason;
  if (reason == UNUSABLE_WRAP_31 || reason == UNUSABLE_WRAP_32) {
    wrap_seen = 1;
    d->flags |= DVH_TOO_LARGE;
    if (clear_path_state) d->flags &= ~(DVH_ACTIVE | DVH_PASSIVE);
  } else {
    d->flags &= ~(DVH_TOO_LARGE | DVH_ACTIVE | DVH_PASSIVE);
  }
}

namespace {

constexpr size_t kSerial = sizeof(dvhinfo::serial), kInquiry = sizeof(dvhinfo::inquiry);
constexpr size_t kVendor = 8;

// Whether the serial's len bytes identify a LUN (see the header). The
// serial's characters up to a NUL, blanks aside, are walked beside the
// inquiry text's, blanks aside: no text is built.
bool serial_identifies(const char* serial, size_t len, const char* inquiry) {
  if (len == 0 || (len == 7 && std::memcmp(serial, "unknown", 7) == 0)) return false;
  size_t vendor = 0;
  for (size_t i = 0; i < kVendor && inquiry[i]; ++i) vendor += inquiry[i] != ' ';
  size_t count = 0, m = 0;
  bool model_start = true;  // so far a start of the inquiry text
  for (size_t i = 0; i < len && serial[i]; ++i) {
    if (serial[i] == ' ') continue;
    ++count;
    if (!model_start) continue;
    while (m < kInquiry && inquiry[m] == ' ') ++m;
    model_start = m < kInquiry && inquiry[m] == serial[i];
    ++m;
  }
  if (count == 0) return false;
  // Vendor, product and revision alone: the same for every LUN of the model.
  return !(model_start && count >= vendor);
}

// FNV-1a over the text's characters up to a NUL or n.
uint64_t hash_text(uint64_t h, const char* text, size_t n) {
  for (size_t i = 0; i < n && text[i]; ++i)
    h = (h ^ static_cast<uint8_t>(text[i])) * 0x100000001b3u;
  return h;
}

}  // namespace

bool disk_serial_identifies(const char* serial, const char* inquiry) {
  return serial_identifies(serial, strnlen(serial, kSerial), inquiry);
}

bool disk_serial_identifies(const std::string& serial, const char* inquiry) {
  return serial_identifies(serial.data(), serial.size(), inquiry);
}

bool disk_same_lun(const char* serial_a, const char* inquiry_a, const char* serial_b,
                   const char* inquiry_b) {
  return std::strncmp(serial_a, serial_b, kSerial) == 0 &&
         std::strncmp(inquiry_a, inquiry_b, kInquiry) == 0 &&
         disk_serial_identifies(serial_a, inquiry_a);
}

LunIdentity lun_identity(const char* serial, const char* inquiry) {
  LunIdentity id;
  id.serial = serial;
  id.inquiry = inquiry;
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  id.hash = hash_text((hash_text(0xcbf29ce484222325u, serial, kSerial) ^ 0xFF) * 0x100000001b3u,
                      inquiry, kInquiry);
  id.identifies = disk_serial_identifies(serial, inquiry);
  return id;
}

bool lun_identity_texts_equal(const LunIdentity& a, const LunIdentity& b) {
  return a.hash == b.hash && std::strncmp(a.serial, b.serial, kSerial) == 0 &&
         std::strncmp(a.inquiry, b.inquiry, kInquiry) == 0;
}

int sector_size_valid(uint32_t bps, uint32_t min, uint32_t max) {
  return bps >= min && bps <= max && bps != 0 && (bps & (bps - 1)) == 0;
}

int controller_index(const char* controller) {
  for (int i = 1; i < CONTROLLER_NAMES; ++i) {
    char* slot = controller_names[i];
    if (!slot[0]) {
      std::strncpy(slot, controller, CONTROLLER_NAME_SIZE - 1);
      slot[CONTROLLER_NAME_SIZE - 1] = 0;
      return i;
    }
    if (std::strncmp(slot, controller, CONTROLLER_NAME_SIZE - 1) == 0) return i;
  }
  return -1;
}

#ifdef XRFS_TESTING
void disk_lib_reset_for_tests() {
  // Requests the device still holds would complete into freed blocks.
  winsim::devmap_drop_pending();
  for (ovlp* o = ovlps; o;) {
    ovlp* next = o->s_ovnext;
    ovlp_put(o);
    o->flags = 0;
    o = next;
  }
  ovlp_free_all();
  std::memset(controller_names, 0, sizeof controller_names);
  wrap_seen = 0;
  disk_debug_level = 0;
  raidtab_reset_for_tests();
  inquiry_filter_reset_for_tests();
  listing_reset_for_tests();
}
#endif
