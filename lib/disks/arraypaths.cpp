// Array-specific path handling: which path of a dual-controller array is
// active, passive or unusable, and which controller is behind it; see
// raidtab.h. Every answer is read inside its 256-byte page buffer.
#include <cstdio>
#include <cstring>

#include "disks/inquiry.h"
#include "disks/raidtab.h"
#include "disks/say.h"
#include "disks/scsi.h"
#include "winsim/errors.h"

namespace {

using disks_detail::say;

int last_error() { return static_cast<int>(GetLastError()); }

// Clears DVH_ACTIVE as it sets DVH_PASSIVE, so a path is never left flagged as both.
void set_passive(dvhinfo* d) {
  d->flags &= ~DVH_ACTIVE;
  d->flags |= DVH_PASSIVE;
}

}  // namespace

int lsi_mode_sense(HANDLE h, const char* name, void* out, int outlen, int page_control,
                   int verbosity) {
  // Clearing the buffer first means any byte the call does not write reads as zero, and the byte
  // checks below rely on that.
  if (outlen > 0) std::memset(out, 0, static_cast<size_t>(outlen));
  // The low two bits of page_control go into the top two bits of the page byte: 0 asks for current
  // values and 2 for default ones, so 2 gives 0x80 | 0x2C = 0xAC.
  return scsi_mode_sense(h, name, out, outlen, (page_control & 3) << 6 | 0x2C, 0, verbosity);
}

void dgc_special_handling(HANDLE h, const char* name, const uint8_t*, dvhinfo* d, int verbosity) {
  say(verbosity, 4, "%s: Enter dgc_special_handling: inquiry <%s>\n", name, d->inquiry);
  uint8_t page[VPD_PAGE_SIZE] = {};
  if (scsi_mode_sense(h, name, page, 255, 0x25, 0, verbosity) == 0) {
    // Bytes 4 to 7 form a big-endian number, printed as hex. For example, 12 34 56 78 becomes the
    // controller name "12345678".
    const uint32_t id = uint32_t{page[4]} << 24 | uint32_t{page[5]} << 16 |
                        uint32_t{page[6]} << 8 | page[7];
    std::snprintf(d->controller, sizeof d->controller, "%X", id);
    d->flags |= DVH_CONTROLLER_KNOWN;
    say(verbosity, 2, "dgc_special_handling: Controller name = <%s>\n", d->controller);
  }
  uint8_t c0[VPD_PAGE_SIZE] = {};
  if (scsi_inquiry(h, name, c0, sizeof c0, 0xC0, 1, verbosity) == 0) {
    // Byte 1 must equal the requested page and byte 9 must be zero. Otherwise the answer is
    // treated as unparseable and the path ends up unusable.
    if (c0[1] == 0xC0 && c0[9] == 0) {
      // State 1 makes the path passive and state 2 keeps its flags; both return at once. Every
      // other state, a failed inquiry or an unparseable answer falls through to UNUSABLE_LUNZ.
      switch (c0[4]) {
        case 1:
          set_passive(d);
          say(verbosity, 2, "%s: Path to lun %d set to PASSIVE mode\n", name, d->lun);
          return;
        case 2:
          return;
        case 0:
          say(verbosity, 2, "%s: Not bound or LUNZ\n", name);
          break;
        default:
          say(verbosity, 2, "%s: Unknown state 0x%02x\n", name, c0[4]);
          break;
      }
    } else {
      say(verbosity, 2, "%s: Unparseable inquiry(0xc0) response\n", name);
    }
  }
  disk_set_unusable(d, UNUSABLE_LUNZ, 1);
  say(verbosity, 2, "%s: Path to lun %d set to UNUSABLE mode\n", name, d->lun);
}

void lsi_special_handling(HANDLE h, const char* name, const uint8_t* std_inquiry, dvhinfo* d,
                          int verbosity) {
  say(verbosity, 4, "%s: Enter lsi_special_handling: inquiry <%s>\n", name, d->inquiry);
  const int device_type = std_inquiry[0] & 0x1F;
  // Only device type 0 is examined further. Any other type returns with the path's flags
  // untouched.
  if (device_type != 0) {
    say(verbosity, 2, "%s: Inquiry page[0] invalid value = 0x%x\n", name, device_type);
    return;
  }
  uint8_t c2[VPD_PAGE_SIZE] = {}, c9[VPD_PAGE_SIZE] = {};
  // Pages 0xC2 and 0xC9 are optional. Missing them only changes the messages and the state chosen
  // for luns above 31.
  const bool have_c2 = scsi_inquiry(h, name, c2, sizeof c2, 0xC2, 1, verbosity) == 0;
  const bool have_c9 = scsi_inquiry(h, name, c9, sizeof c9, 0xC9, 1, verbosity) == 0;

  uint8_t cur[VPD_PAGE_SIZE], def[VPD_PAGE_SIZE];
  int rc = lsi_mode_sense(h, name, cur, 255, 0, verbosity);
  // Without both the current and the default answer, the path is marked UNUSABLE_AVT_OFF.
  if (rc != 0) {
    say(verbosity, 2, "%s: Unable to inquire for current RDAC info\t= %d, errno = %d\n", name, rc,
        last_error());
    disk_set_unusable(d, UNUSABLE_AVT_OFF, 1);
    return;
  }
  rc = lsi_mode_sense(h, name, def, 255, 2, verbosity);
  if (rc != 0) {
    say(verbosity, 2, "%s: Unable to inquire for default RDAC info\t= %d, errno = %d\n", name, rc,
        last_error());
    disk_set_unusable(d, UNUSABLE_AVT_OFF, 1);
    return;
  }
  // The pages are zero past what the array sent (scsi_mode_sense pads them).
  const int lun = d->lun;
  say(verbosity, 2, "%s: Controller serial # <%.16s>, Alt Controller serial # <%.16s>\n", name,
      reinterpret_cast<const char*>(cur + 2), reinterpret_cast<const char*>(cur + 18));
  say(verbosity, 2, "%s: RDAC mode 0x%x/0x%x, Alt RDAC mode 0x%x/0x%x\n", name, cur[34], cur[35],
      cur[36], cur[37]);
  say(verbosity, 2, "%s: Quiesce timeout 0x%x, RDAC options 0x%x\n", name, cur[38], cur[39]);
  // The per-lun table is bytes 40 to 71, one byte per lun 0 to 31. It is printed only above
  // verbosity 2 and only for luns with a nonzero default byte.
  for (int i = 0; i < 32 && verbosity > 2; ++i)
    if (def[40 + i])
      say(verbosity, 2, i == lun ? "%s: Lun %d = 0x%x/0x%x  <<<<\n" : "%s: Lun %d = 0x%x/0x%x\n",
          name, i, cur[40 + i], def[40 + i]);

  // The controller's serial number names it; an empty one names nothing.
  char serial[17];
  int n = 0;
  // Copies at most 16 bytes, stopping at the first zero, so serial always has room for its
  // terminator.
  while (n < 16 && cur[2 + n]) {
    serial[n] = static_cast<char>(cur[2 + n]);
    ++n;
  }
  serial[n] = 0;
  if (n) {
    std::snprintf(d->controller, sizeof d->controller, "%s", serial);
    d->flags |= DVH_CONTROLLER_KNOWN;
  }
  if (have_c2) say(verbosity, 2, "%s: max supported lun = 0x%x\n", name, c2[15]);
  // Bit 2 of byte 39 chooses DVH_AVT or DVH_RDAC. It is set before the lun checks because default
  // state 2 depends on DVH_AVT.
  d->flags |= (cur[39] & 0x04) ? DVH_AVT : DVH_RDAC;

  // Only when bytes 34 and 35 are 1 and 2 is the path's state decided. Otherwise the flags stay as
  // set so far.
  if (cur[34] != 1 || cur[35] != 2) return;
  // Luns above 31 are beyond the 32-entry table, so the low nibble of page 0xC9 byte 9 decides
  // instead. Without that page, the path is forced ACTIVE and the message goes to stdout whatever
  // the verbosity.
  if (lun > 31) {
    if (have_c9) {
      if ((c9[9] & 0x0F) == 2) {
        set_passive(d);
        say(verbosity, 2, "%s: Path to lun %d set to PASSIVE mode\n", name, lun);
      }
    } else {
      d->flags &= ~DVH_PASSIVE;
      d->flags |= DVH_ACTIVE;
      std::printf("%s: Path to lun %d (>31) set to ACTIVE mode (missing 0xC9 page)\n", name, lun);
      std::fflush(stdout);
    }
  } else if (lun >= 0) {
    // The default byte for the lun decides: 2 makes the path passive under AVT and unusable
    // otherwise; 3 makes it unusable; any other value leaves it.
    switch (def[40 + lun]) {
      case 2:
        d->flags &= ~DVH_ACTIVE;
        if (d->flags & DVH_AVT) {
          d->flags |= DVH_PASSIVE;
          say(verbosity, 2, "%s: Path to lun %d set to PASSIVE mode\n", name, lun);
        } else {
          disk_set_unusable(d, UNUSABLE_AVT_OFF, 1);
          say(verbosity, 2,
              "%s: Alternate path to lun %d set to UNUSABLE mode since AVT is not enabled.\n",
              name, lun);
        }
        break;
      case 3:
        disk_set_unusable(d, UNUSABLE_UTM_LUN, 1);
        say(verbosity, 2, "%s: Path to UTM lun %d set to UNUSABLE mode\n", name, lun);
        break;
      default:
        break;
    }
  }
  if (d->flags & DVH_ACTIVE) say(verbosity, 2, "%s: Path to lun %d set to ACTIVE mode\n", name, lun);
}

void seagate_special_handling(HANDLE, const char*, const uint8_t* std_inquiry, dvhinfo* d, int) {
  // Byte 6 of the standard inquiry names the port: 0x50 is "Port A" and 0x70 is "Port B". Any
  // other value leaves the controller unknown.
  const char* port = std_inquiry[6] == 0x50 ? "Port A" : std_inquiry[6] == 0x70 ? "Port B" : nullptr;
  if (!port) return;
  std::snprintf(d->controller, sizeof d->controller, "%s", port);
  d->flags |= DVH_CONTROLLER_KNOWN;
}
