// The identity run of a path: standard INQUIRY, the RAID handling, and the
// serial and controller from the vital product pages 0x80 and 0x83; see
// inquiry.h.
#include "disks/inquiry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/proto/md5keyed.h"
#include "disks/raidtab.h"
#include "disks/say.h"
#include "disks/scsi.h"
#include "winsim/errors.h"

namespace {

using disks_detail::say;

// Printable ASCII only (0x20..0x7E), with no locale involved, so the test gives the same answer in
// any locale.
bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }
// ASCII letters and digits only; a byte of 0x80 or above is never taken, whatever the locale.
bool alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void set_text(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

// Bytes of a page that may be read: the caller's buffer, never more than 256.
int page_room(int page_len) { return std::clamp(page_len, 0, VPD_PAGE_SIZE); }

const char* assoc_name(int assoc) {
  static const char* const names[] = {"LUN", "Port", "Target", "Unknown"};
  return names[assoc & 3];
}

int last_error() { return static_cast<int>(GetLastError()); }

}  // namespace

// Bytes 8..35 of the answer become 28 characters. A NUL or control byte turns into a blank, so out
// always holds 28 characters plus the terminator.
void inquiry_string_of(const uint8_t* std_inquiry, char* out) {
  for (int i = 0; i < 28; ++i) {
    const uint8_t c = std_inquiry[8 + i];
    out[i] = printable(c) ? static_cast<char>(c) : ' ';
  }
  out[28] = 0;
}

// Works in two passes. First, bytes 36..43 must all be blank or printable, else -1. Then bytes
// from 36 up to the first unprintable one (at most 55) are kept without blanks. The text is built
// in a scratch buffer and copied only on success, so out is untouched on -1.
int std_inquiry_serial(const char* name, const uint8_t* std_inquiry, char* out, int verbosity) {
  for (int i = 36; i < 44; ++i) {
    const uint8_t c = std_inquiry[i];
    if (c != ' ' && !printable(c)) {
      say(verbosity, 1, "%s: inquiry string, serial # non printable\n", name);
      return -1;
    }
  }
  char text[IDENTITY_TEXT_SIZE];
  int n = 0;
  // E.g. bytes " AB 12" followed by a NUL at 42 give "AB12". The text holds at most 20 characters,
  // well inside the 64-byte buffer.
  for (int i = 36; i < 56 && printable(std_inquiry[i]); ++i)
    if (std_inquiry[i] != ' ') text[n++] = static_cast<char>(std_inquiry[i]);
  if (n == 0) return -1;
  text[n] = 0;
  std::memcpy(out, text, n + 1);
  say(verbosity, 2, "%s: Inquiry page serial_number <%s>\n", name, out);
  return 0;
}

// A text of 63 characters or fewer fits with its terminator and is copied whole. A longer one
// becomes 30 characters, '~' and 32 hex digits, which is 63 characters and exactly fills the
// buffer. E.g. a 40-character NAA text keeps its first 30 characters and gains the digest of all
// 40.
void identity_text_fit(const std::string& whole, char* out) {
  if (whole.size() < IDENTITY_TEXT_SIZE) {
    std::memcpy(out, whole.c_str(), whole.size() + 1);
    return;
  }
  // MD5 as RFC 1321 has it: the keyed variant with no seeds and the standard
  // padding.
  static const uint8_t kPadding[64] = {0x80};
  md5_keyed_ctx ctx;
  md5_keyed_init(&ctx, 0, 0);
  md5_keyed_update(&ctx, whole.data(), whole.size());
  uint8_t digest[16];
  md5_keyed_final_with(digest, &ctx, kPadding);
  char text[IDENTITY_TEXT_SIZE];
  int n = std::snprintf(text, sizeof text, "%.*s~", IDENTITY_FIT_PREFIX, whole.c_str());
  // Each digest byte adds two digits, taking n from 31 to 63.
  for (uint8_t byte : digest) n += std::snprintf(text + n, sizeof text - n, "%02X", byte);
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
}

// The serial ends at the smaller of 4 + page[3] and the readable room: with page[3] = 200 and a
// 10-byte page, only bytes 4..9 are looked at. A NUL ends the serial early. A bad character
// rejects the whole page before out is written; a serial of blanks only clears out and returns -1.
int grok_page_80(const char* name, int verbosity, const uint8_t* page, char* out, int page_len) {
  say(verbosity, 2, "%s: grok_page_80\n", name);
  const int room = page_room(page_len);
  if (room < 4) return -1;
  // The serial's length comes from the device: never past the page.
  const int end = std::min(4 + int{page[3]}, room);
  // A zero serial length gives -1 with out untouched.
  if (end == 4) return -1;
  for (int i = 4; i < end && page[i]; ++i) {
    if (page[i] != ' ' && !alnum(page[i])) {
      say(verbosity, 1, "%s: Serial # page contains bad char index=%d char=0x%x\n", name, i,
          page[i]);
      return -1;
    }
  }
  std::string serial;
  for (int i = 4; i < end && page[i]; ++i)
    if (page[i] != ' ') serial += static_cast<char>(page[i]);
  if (serial.empty()) {
    out[0] = 0;
    return -1;
  }
  identity_text_fit(serial, out);
  return 0;
}

namespace {

// The whole text of one designator (see id_descriptor_text). 0, or -1.
int descriptor_text(const uint8_t* desc, int avail, std::string* out) {
  // avail counts bytes from desc; the 4-byte header and the idlen identifier bytes must all lie
  // inside it. Binary identifiers become two upper-case hex digits per byte, and ASCII ones end at
  // their first NUL. *out is assigned only on success.
  if (avail < 4) return -1;
  const int idlen = desc[3];
  if (4 + idlen > avail) return -1;
  const uint8_t* id = desc + 4;
  std::string text;
  switch (desc[0] & 0x0F) {
    case 1:  // binary
      for (int i = 0; i < idlen; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", id[i]);
        text += hex;
      }
      break;
    case 2:  // ASCII
      for (int i = 0; i < idlen && id[i]; ++i) text += static_cast<char>(id[i]);
      break;
    default:
      return -1;
  }
  // An idlen of 0, or an ASCII identifier starting with NUL, gives no text.
  if (text.empty()) return -1;
  *out = std::move(text);
  return 0;
}

// grok_page_83 with the designator's whole text.
int page_83_text(const char* name, int association, const uint8_t* page, std::string* out,
                 int verbosity, int page_len) {
  // Bytes 2..3 give the page length, and the walk never goes beyond room - 4 bytes after the
  // header. E.g. a reported 0x0130 (304) in a 256-byte buffer is walked as 252 bytes.
  const int room = page_room(page_len);
  if (room < 4) return -1;
  // The page length is 16 bits; a page is read only as far as it came back.
  const int length = std::min(page[2] << 8 | page[3], room - 4);
  say(verbosity, 2, "%s: WWNN page 0x83 length %d\n", name, length);
  say(verbosity, 2, "%s: grok_page_83 looking for assoc %d\n", name, association);

  // The four kinds are the designator types 0..3, so a type indexes kept and kept_len directly.
  enum { VENDOR, T10, EUI64, NAA, KINDS };
  const uint8_t* kept[KINDS] = {};
  int kept_len[KINDS] = {};
  // Trace texts are indexed by designator type 0..7; higher types are walked but not traced.
  static const char* const traced[8] = {
      "%s: WWNN Vendor specific descriptor @ %d\n", "%s: WWNN T10 descriptor @ %d\n",
      "%s: WWNN EUI-64 descriptor @ %d\n",          "%s: WWNN NAA descriptor @ %d\n",
      "%s: WWNN Relative Target Port descriptor @ %d\n",
      "%s: WWNN Target Port Group descriptor @ %d\n",
      "%s: WWNN Logical Unit Group descriptor @ %d\n",
      "%s: WWNN MD5 Logical Unit ID descriptor @ %d\n"};

  const int end = 4 + length;
  for (int at = 4; at + 4 <= end;) {
    const uint8_t* d = page + at;
    const int code_set = d[0] & 0x0F;
    const int assoc = (d[1] >> 4) & 3;
    const int type = d[1] & 0x0F;
    const int idlen = d[3];
    say(verbosity, 2, "%s: WWNN descriptor (%d/%d) code set %d assoc %d (%s) idtype %d\n", name,
        at - 4, idlen, code_set, assoc, assoc_name(assoc), type);
    if (at + 4 + idlen > end) break;  // a designator running past the page ends the walk
    if (type < 8) say(verbosity, 2, traced[type], name, at - 4);
    // For the wanted association, each kind keeps its longest designator; with equal lengths the
    // first one stays, since the test is strict.
    if (type <= NAA && assoc == association && idlen > kept_len[type]) {
      kept[type] = d;
      kept_len[type] = idlen;
    }
    at += 4 + idlen;
  }

  static const char* const picking[KINDS] = {
      "%s: WWNN picking VendorSpecific descriptor <%s>\n", "%s: WWNN picking T10 descriptor <%s>\n",
      "%s: WWNN picking EUI_64 descriptor <%s>\n", "%s: WWNN picking NAA descriptor <%s>\n"};
  // NAA comes first, then EUI-64, T10 and vendor specific. The highest kind kept is decoded and
  // its result returned, pass or fail; lower kinds are not tried.
  for (int kind : {NAA, EUI64, T10, VENDOR}) {
    if (!kept[kind]) continue;
    // avail runs from the designator to the walked end, so the identifier is never read beyond the
    // page length.
    const int rc = descriptor_text(kept[kind], static_cast<int>(page + end - kept[kind]), out);
    if (rc == 0) {
      char shown[IDENTITY_TEXT_SIZE];
      identity_text_fit(*out, shown);
      say(verbosity, 2, picking[kind], name, shown);
    }
    return rc;
  }
  return -1;
}

}  // namespace

int id_descriptor_text(const uint8_t* desc, int avail, char* out) {
  std::string text;
  if (descriptor_text(desc, avail, &text) != 0) return -1;
  identity_text_fit(text, out);
  return 0;
}

int grok_page_83(const char* name, int association, const uint8_t* page, char* out, int verbosity,
                 int page_len) {
  std::string text;
  if (page_83_text(name, association, page, &text, verbosity, page_len) != 0) return -1;
  identity_text_fit(text, out);
  return 0;
}

// Order matters. The texts are cleared so later steps can test them for empty. The RAID handling
// runs before the VPD pages, so a controller it names is kept. Page 0x00 decides which of 0x80 and
// 0x83 are read, and defaults fill whatever stays empty.
int do_inquiry(HANDLE h, const char* name, dvhinfo* d, int verbosity) {
  d->inquiry[0] = d->controller[0] = d->serial[0] = 0;
  uint8_t std_data[VPD_PAGE_SIZE] = {};
  int rc = scsi_inquiry(h, name, std_data, sizeof std_data, 0, 0, verbosity);
  if (rc != 0) {
    say(verbosity, 1, "%s: Unable to inquire for basic info\t= %d, errno = %d\n", name, rc,
        last_error());
    set_text(d->inquiry, sizeof d->inquiry, "unknown");
    set_text(d->controller, sizeof d->controller, "unknown");
    set_text(d->serial, sizeof d->serial, "unknown");
    disk_set_unusable(d, UNUSABLE_NO_INQUIRY, 1);
    return -1;
  }
  inquiry_string_of(std_data, d->inquiry);

  check_for_special_handling(h, name, std_data, d, verbosity);

  // Which vital product pages the LUN offers; only 0x80 and 0x83 are read.
  uint8_t pages[VPD_PAGE_SIZE] = {};
  uint8_t page80[VPD_PAGE_SIZE] = {}, page83[VPD_PAGE_SIZE] = {};
  bool have80 = false, have83 = false;
  rc = scsi_inquiry(h, name, pages, sizeof pages, 0x00, 1, verbosity);
  if (rc != 0) {
    say(verbosity, 1, "%s: Unable to inquire for supported pages\t= %d, errno = %d\n", name, rc,
        last_error());
  } else {
    // pages[3] is the count of page codes listed from byte 4; it is clamped so the list is never
    // read past the 256-byte buffer.
    const int count = std::min<int>(pages[3], VPD_PAGE_SIZE - 4);
    // The scan stops once both pages are read; a failed read is logged and the scan goes on.
    for (int i = 0; i < count; ++i) {
      const uint8_t code = pages[4 + i];
      if (code == 0x80) {
        rc = scsi_inquiry(h, name, page80, sizeof page80, 0x80, 1, verbosity);
        if (rc == 0) {
          have80 = true;
          if (have83) break;
        } else {
          say(verbosity, 1, "%s: Unable to inquire for serial number\t= %d, errno = %d\n", name,
              rc, last_error());
        }
      } else if (code == 0x83) {
        rc = scsi_inquiry(h, name, page83, sizeof page83, 0x83, 1, verbosity);
        if (rc == 0) {
          have83 = true;
          if (have80) break;
        } else {
          say(verbosity, 1, "%s: Unable to inquire for WWNN info\t= %d, errno = %d\n", name, rc,
              last_error());
        }
      }
    }
  }

  // Controller: the target device's designator, else the LUN's serial.
  if (!d->controller[0]) {
    // Page 0x80 names the controller only when no page 0x83 was read. A page 0x83 without a target
    // designator leaves the controller empty, so it becomes "default" below.
    if (have83) {
      if (grok_page_83(name, 2, page83, d->controller, verbosity) == 0) {
        d->flags |= DVH_CONTROLLER_KNOWN;
        say(verbosity, 2, "%s: WWNN page 0x83 controller_name <%s>\n", name, d->controller);
      }
    } else if (have80) {
      if (grok_page_80(name, verbosity, page80, d->controller) == 0) {
        d->flags |= DVH_CONTROLLER_KNOWN;
        say(verbosity, 2, "%s: Serial# page 0x80 controller_name <%s>\n", name, d->controller);
      }
    }
  }

  // Serial. The lines a higher verbosity adds come from a scratch text, so
  // the serial (and with it the grouping of paths into LUNs) never depends
  // on the verbosity.
  char scratch[IDENTITY_TEXT_SIZE];
  bool found = false;
  // For inquiry strings beginning with this vendor prefix, only page 0x80 can give the serial;
  // page 0x83 is decoded only for the trace at verbosity above 2.
  if (std::memcmp(d->inquiry, "Ciprico ", 8) == 0) {
    if (have83 && verbosity > 2 && grok_page_83(name, 0, page83, scratch, verbosity) == 0)
      say(verbosity, 2, "%s: WWNN page 0x83 serial_number <%s>\n", name, scratch);
    if (have80 && grok_page_80(name, verbosity, page80, d->serial) == 0) {
      say(verbosity, 2, "%s: Serial# page 0x80 serial_number <%s>\n", name, d->serial);
      found = true;
    }
  } else {
    // Otherwise the LUN designator of page 0x83 comes first and page 0x80 is the fallback.
    if (have83) {
      if (have80 && verbosity > 2 && grok_page_80(name, verbosity, page80, scratch) == 0)
        say(verbosity, 2, "%s: Serial# page 0x80 serial_number <%s>\n", name, scratch);
      std::string whole;
      if (page_83_text(name, 0, page83, &whole, verbosity, VPD_PAGE_SIZE) == 0) {
        identity_text_fit(whole, d->serial);
        say(verbosity, 2, "%s: WWNN page 0x83 serial_number <%s>\n", name, d->serial);
        // An identifier of the model alone (a T10 identifier of vendor and
        // product) is no serial: the other sources are asked. Judged on the
        // whole identifier, before it is fitted to the serial text.
        found = disk_serial_identifies(whole, d->inquiry);
        // The serial is cleared so that the page 0x80 or standard INQUIRY serial can take its
        // place, or "unknown" at the end.
        if (!found) d->serial[0] = 0;
      }
    }
    if (!found && have80 && grok_page_80(name, verbosity, page80, d->serial) == 0) {
      say(verbosity, 2, "%s: Serial# page 0x80 serial_number <%s>\n", name, d->serial);
      found = true;
    }
  }
  if (!found) std_inquiry_serial(name, std_data, d->serial, verbosity);

  // On success no identity text is left empty.
  if (!d->inquiry[0]) set_text(d->inquiry, sizeof d->inquiry, "unknown");
  if (!d->controller[0]) set_text(d->controller, sizeof d->controller, "default");
  if (!d->serial[0]) set_text(d->serial, sizeof d->serial, "unknown");
  return 0;
}
