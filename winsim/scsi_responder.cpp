// Emulated SCSI answers; see scsi_responder.h.
#include "winsim/scsi_responder.h"

#include <algorithm>
#include <cctype>

#include "winsim/bytes.h"

namespace winsim {
namespace {

// Builds a CHECK CONDITION reply with no data and fixed-format sense carrying key, ASC and ASCQ.
// Every refusal in this file goes through here with ILLEGAL REQUEST and one of two ASC values.
ScsiReply check(uint8_t key, uint8_t asc, uint8_t ascq) {
  ScsiReply r;
  r.status = SCSI_CHECK_CONDITION;
  r.sense = scsi_fixed_sense(key, asc, ascq);
  return r;
}

// Field padded with blanks (or cut) to n characters.
void put_text(std::vector<uint8_t>& b, size_t off, const std::string& s, size_t n) {
  // The caller must have sized b to hold off + n bytes. Longer text is cut and shorter text is
  // blank-filled: vendor "AB" in an 8-byte field gives "AB" and six blanks.
  for (size_t i = 0; i < n; ++i) b[off + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

// Builds the 36-byte standard INQUIRY answer, or 56 bytes when the LUN has a serial. Identity
// fields come from the LUN and only byte 6 comes from the path.
std::vector<uint8_t> standard_inquiry(const LunConfig& lun, const PathConfig& path) {
  // With a serial the vendor-specific bytes 36..55 carry it, as many arrays do.
  std::vector<uint8_t> d(lun.serial80.empty() ? 36 : 56, 0);
  d[0] = 0x00;  // direct-access block device, connected
  d[2] = 0x05;  // SPC-3
  d[3] = 0x02;  // response data format
  // The additional length counts the bytes after byte 4: 36 - 5 = 31, or 56 - 5 = 51 with a
  // serial.
  d[4] = static_cast<uint8_t>(d.size() - 5);
  // A negative configured value leaves byte 6 at zero.
  if (path.inquiry_byte6 >= 0) d[6] = static_cast<uint8_t>(path.inquiry_byte6);  // port flags
  d[7] = 0x02;  // command queuing
  put_text(d, 8, lun.vendor, 8);
  put_text(d, 16, lun.product, 16);
  put_text(d, 32, lun.rev, 4);
  // A serial longer than 20 characters is cut to fit bytes 36..55.
  if (!lun.serial80.empty()) put_text(d, 36, lun.serial80, 20);
  return d;
}

// Appends one binary designator: a 4-byte header followed by the identifier bytes. An empty hex
// text, an unparsable one, or one that gives no bytes adds nothing, so an unset designator simply
// drops out of page 0x83.
void add_designator(std::vector<uint8_t>& d, int assoc, const std::string& hex) {
  std::vector<uint8_t> id;
  if (hex.empty() || !hex_to_bytes(hex, &id) || id.empty()) return;
  d.push_back(0x01);                                             // code set: binary
  // The association goes in bits 4-5 and the designator type in the low bits: association 1 gives
  // 0x13, association 2 gives 0x23.
  d.push_back(static_cast<uint8_t>(((assoc & 3) << 4) | 0x03));  // NAA
  d.push_back(0);
  d.push_back(static_cast<uint8_t>(id.size()));
  d.insert(d.end(), id.begin(), id.end());
}

// A one-byte length field says at most 255 bytes: a device carries no more.
constexpr size_t kMaxIdentifier = 255;

// The page length in bytes 2-3 is filled only after every designator is appended. Designators
// follow in this order: the LUN's own, the port's, then the target's.
std::vector<uint8_t> page_83(const LunConfig& lun, const PathConfig& path) {
  std::vector<uint8_t> d = {0x00, 0x83, 0x00, 0x00};
  add_designator(d, 0, lun.naa);
  if (lun.naa.empty()) {
    // No NAA: a T10 vendor identifier built from the identity. Without a
    // serial number it holds the vendor and product alone, as such devices
    // answer: the same for every LUN of the model.
    std::string t10 = lun.vendor;
    // The vendor is padded or cut to 8 characters so the product always starts at offset 8 of the
    // identifier.
    t10.resize(8, ' ');
    t10 += lun.product + lun.serial80;
    // The one-byte length field cannot say more than 255, so the text is cut there.
    if (t10.size() > kMaxIdentifier) t10.resize(kMaxIdentifier);
    d.push_back(0x02);  // code set: ASCII
    d.push_back(0x01);  // association 0, T10 vendor id
    d.push_back(0);
    d.push_back(static_cast<uint8_t>(t10.size()));
    d.insert(d.end(), t10.begin(), t10.end());
  }
  add_designator(d, 1, path.port_designator);
  add_designator(d, 2, path.tgt_designator);
  // The length excludes the 4-byte header: one 16-byte NAA designator (4 + 16 bytes) gives 20.
  put_be16(d.data(), 2, static_cast<uint16_t>(d.size() - 4));
  return d;
}

// Page 0 is built from what exists. It always lists 0x00 and 0x83, lists 0x80 only when there is a
// serial, and adds every configured code once, sorted. With a serial and a LUN page 0xC0 the list
// is 00 80 83 C0, with 4 in byte 3.
bool vpd_page(const LunConfig& lun, const PathConfig& path, int page, std::vector<uint8_t>* out) {
  if (page == 0x00) {
    std::vector<int> pages = {0x00};
    if (!lun.serial80.empty()) pages.push_back(0x80);
    pages.push_back(0x83);
    for (auto* m : {&lun.vpd, &path.vpd})
      for (auto& [code, bytes] : *m)
        if (std::find(pages.begin(), pages.end(), code) == pages.end()) pages.push_back(code);
    std::sort(pages.begin(), pages.end());
    *out = {0x00, 0x00, 0x00, static_cast<uint8_t>(pages.size())};
    for (int p : pages) out->push_back(static_cast<uint8_t>(p));
    return true;
  }
  // The path's own page (array state of this path) before the LUN's.
  for (auto* m : {&path.vpd, &lun.vpd}) {
    if (auto it = m->find(page); it != m->end()) {
      *out = it->second;
      return true;
    }
  }
  if (page == 0x80 && !lun.serial80.empty()) {
    // The serial is cut to 255 bytes because byte 3 is its only length field.
    const size_t n = std::min(lun.serial80.size(), kMaxIdentifier);
    out->assign(4 + n, 0);
    (*out)[1] = 0x80;
    (*out)[3] = static_cast<uint8_t>(n);
    std::copy_n(lun.serial80.begin(), n, out->begin() + 4);
    return true;
  }
  if (page == 0x83) {
    *out = page_83(lun, path);
    return true;
  }
  // False makes inquiry answer ILLEGAL REQUEST.
  return false;
}

// Heads and sectors are each taken as at least 1, so a zero never divides. The result is capped at
// 24 bits, the size of the geometry page field. Example: 1,000,000 blocks with 16 heads and 63
// sectors gives 1,000,000 / 1008 = 992.
uint64_t cylinders(const LunConfig& lun) {
  uint64_t per_cyl = uint64_t(std::max(lun.heads, 1)) * uint64_t(std::max(lun.sectors, 1));
  return std::min<uint64_t>(lun.blocks / per_cyl, 0xFFFFFF);
}

// A configured page: the path's before the LUN's; with page control 2
// (default values) the page kept under 0x80|code first.
const std::vector<uint8_t>* configured_page(const LunConfig& lun, const PathConfig& path, int page,
                                            int pc) {
  // Keys are tried in order, and -1 marks "no default-values key". With pc 2 and page 0x2C, 0xAC
  // is looked up in the path, then in the LUN, before 0x2C is looked up the same way.
  for (int key : {pc == 2 ? (0x80 | page) : -1, page}) {
    if (key < 0) continue;
    for (auto* m : {&path.mode, &lun.mode})
      if (auto it = m->find(key); it != m->end()) return &it->second;
  }
  return nullptr;
}

// Fills *out with one mode page. A configured page wins over the built-in pages 3 and 4; any other
// code gives false.
bool mode_page(const LunConfig& lun, const PathConfig& path, int page, int pc,
               std::vector<uint8_t>* out) {
  // Page control 1 asks which fields can be changed. Every byte after the 2-byte page header is
  // zeroed below, so nothing is reported as changeable.
  const bool changeable = pc == 1;
  if (auto* raw = configured_page(lun, path, page, pc)) {
    *out = *raw;
  } else if (page == 0x03) {  // format device
    out->assign(24, 0);
    (*out)[0] = 0x03;
    (*out)[1] = 0x16;
    // Sectors per track and block size are truncated to the 16-bit fields.
    put_be16(out->data(), 10, static_cast<uint16_t>(lun.sectors));
    put_be16(out->data(), 12, static_cast<uint16_t>(lun.bs));
  } else if (page == 0x04) {  // rigid disk geometry
    out->assign(24, 0);
    (*out)[0] = 0x04;
    (*out)[1] = 0x16;
    put_be24(out->data(), 2, static_cast<uint32_t>(cylinders(lun)));
    (*out)[5] = static_cast<uint8_t>(lun.heads);
    put_be16(out->data(), 20, 10000);  // rotation rate
  } else {
    return false;
  }
  // Zeroing after the copy means a configured page answers with its own header and zeroed
  // contents, too.
  if (changeable && out->size() > 2) std::fill(out->begin() + 2, out->end(), 0);
  return true;
}

// The EVPD bit selects a VPD page. A page code without EVPD is refused, and any answer is cut to
// the allocation length.
ScsiReply inquiry(const LunConfig& lun, const PathConfig& path, const uint8_t* cdb) {
  ScsiReply r;
  if (cdb[1] & 0x01) {
    if (!vpd_page(lun, path, cdb[2], &r.data)) return check(SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
  } else {
    if (cdb[2] != 0) return check(SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
    r.data = standard_inquiry(lun, path);
  }
  // The allocation length is CDB bytes 3-4 big-endian: 00 24 allows 36 bytes, so the 56-byte
  // answer with a serial is cut to 36.
  size_t alloc = (size_t{cdb[3]} << 8) | cdb[4];
  if (r.data.size() > alloc) r.data.resize(alloc);
  return r;
}

// Page 0x3F concatenates the built-in pages 3 and 4 and every configured code below 0x3F from both
// maps, sorted and each once. A code whose page cannot be produced is silently left out; a single
// unknown page is refused.
ScsiReply mode_sense6(const LunConfig& lun, const PathConfig& path, const uint8_t* cdb) {
  const int page = cdb[2] & 0x3F;
  const int pc = cdb[2] >> 6;
  const bool dbd = cdb[1] & 0x08;
  std::vector<uint8_t> pages;
  if (page == 0x3F) {
    std::vector<int> codes = {0x03, 0x04};
    for (auto* m : {&lun.mode, &path.mode})
      for (auto& [code, bytes] : *m)
        if (code < 0x3F && std::find(codes.begin(), codes.end(), code) == codes.end())
          codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    for (int c : codes) {
      std::vector<uint8_t> p;
      if (mode_page(lun, path, c, pc, &p)) pages.insert(pages.end(), p.begin(), p.end());
    }
  } else if (!mode_page(lun, path, page, pc, &pages)) {
    return check(SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
  }
  ScsiReply r;
  r.data.assign(4, 0);
  // Without DBD an 8-byte block descriptor follows the 4-byte header. The block count is clamped
  // to 32 bits and the block length goes in bytes 9..11.
  if (!dbd) {  // short block descriptor: block count, reserved, block length
    r.data[3] = 8;
    r.data.resize(12, 0);
    put_be32(r.data.data(), 4, static_cast<uint32_t>(std::min<uint64_t>(lun.blocks, 0xFFFFFFFF)));
    put_be24(r.data.data(), 9, lun.bs);
  }
  r.data.insert(r.data.end(), pages.begin(), pages.end());
  // The mode data length excludes byte 0 itself and is clamped to one byte: 12 header and
  // descriptor bytes plus a 24-byte page give 36, so 35 is stored.
  r.data[0] = static_cast<uint8_t>(std::min<size_t>(r.data.size() - 1, 255));
  // The allocation length is the single byte cdb[4], so a value of 0 returns no data.
  if (r.data.size() > cdb[4]) r.data.resize(cdb[4]);
  return r;
}

}  // namespace

// Response code 0x70 is current, fixed format. The sense key uses only its low nibble, and the
// additional length 10 makes 18 bytes in all.
std::vector<uint8_t> scsi_fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key & 0x0F;
  s[7] = 10;  // additional sense length
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// hi holds a pending high nibble until its partner arrives. "0a:FF" gives 0x0A 0xFF. "abc" fails
// because a nibble is left over at the end.
bool hex_to_bytes(const std::string& hex, std::vector<uint8_t>* out) {
  out->clear();
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out->push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

// Dispatches on the opcode. A CDB shorter than 6 bytes is refused outright. A 10- or 16-byte
// command whose CDB is too short, or a SERVICE ACTION IN with another action, falls through to the
// same refusal as an unknown opcode.
ScsiReply scsi_respond(const LunConfig& lun, const PathConfig& path, const uint8_t* cdb,
                       size_t cdb_len) {
  if (cdb_len < 6) return check(SENSE_ILLEGAL_REQUEST, 0x20, 0x00);
  ScsiReply r;
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
      return r;
    case 0x12:
      return inquiry(lun, path, cdb);
    case 0x1A:
      return mode_sense6(lun, path, cdb);
    case 0x25: {  // READ CAPACITY(10): all ones when the last block does not fit
      if (cdb_len < 10) break;
      r.data.assign(8, 0);
      // The field holds the last block's address, not the count. Zero blocks reports 0, and a last
      // address past 32 bits reports 0xFFFFFFFF.
      uint64_t last = lun.blocks ? lun.blocks - 1 : 0;
      put_be32(r.data.data(), 0, static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFF)));
      put_be32(r.data.data(), 4, lun.bs);
      return r;
    }
    case 0x9E: {  // SERVICE ACTION IN(16)
      // Only service action 0x10 (READ CAPACITY(16)) in the low five bits is answered. Its 32-byte
      // reply is cut to the 32-bit allocation length in CDB bytes 10..13.
      if (cdb_len < 16 || (cdb[1] & 0x1F) != 0x10) break;
      r.data.assign(32, 0);
      put_be64(r.data.data(), 0, lun.blocks ? lun.blocks - 1 : 0);
      put_be32(r.data.data(), 8, lun.bs);
      uint32_t alloc = get_be32(cdb, 10);
      if (r.data.size() > alloc) r.data.resize(alloc);
      return r;
    }
    default:
      break;
  }
  return check(SENSE_ILLEGAL_REQUEST, 0x20, 0x00);
}

}  // namespace winsim
