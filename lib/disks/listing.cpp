// Disk listings on standard output; see listing.h.
#include "disks/listing.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/startup/root.h"
#include "disks/gptlabel.h"
#include "disks/guid.h"
#include "disks/label.h"
#include "disks/labelbuild.h"

namespace {

constexpr int kVtoc = XRLABEL_XRFS;     // this file system's volume-header label
constexpr int kEfi = XRLABEL_XRFS_EFI;  // this file system's EFI label

// Only types 1 to 10 index voltype_names; 0, negative and larger values all read "unknown",
// whereas the property list writes TYPE-n for them instead.
const char* type_name(int t) { return t >= 1 && t <= 10 ? voltype_names[t] : "unknown"; }
bool ours(int t) { return t == kVtoc || t == kEfi; }

// A text field of the record, never read past its array.
template <size_t N>
std::string text(const char (&field)[N]) {
  // strnlen stops at the first NUL or at N, so a field that fills its whole array without a
  // terminator still yields N characters and no read beyond it.
  return std::string(field, strnlen(field, N));
}

// The disk GUID of gpt_tail as 36 lower-case characters.
std::string guid_text(const uint8_t* tail) {
  const guid g = guid_from_disk(tail);
  char out[GUID_TEXT_LEN];
  // The returned std::string is built from the result while out is still in scope.
  return guid_to_text(&g, out);
}

// size x sector_size in bytes; 0 for a negative factor, the largest value
// when the product does not fit.
uint64_t bytes_of(int64_t sectors, int32_t sector_size) {
  // A negative count or sector size gives 0 bytes, which print_size shows as " (0.0MB)".
  if (sectors < 0 || sector_size < 0) return 0;
  uint64_t out = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(sectors), static_cast<uint64_t>(sector_size), &out))
    return UINT64_MAX;
  return out;
}

// Tab depth of the property list: plist_begin sets 1, each disk's dict entries are written at 2,
// and plist_end returns to 0; shared by every call in the process.
int plist_level = 0;

void indent() {
  for (int i = 0; i < plist_level; ++i) std::fputc('\t', stdout);
}

std::string xml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// The length of the UTF-8 sequence at s[i] when it is a character an XML
// 1.0 document may hold (tab, line ends, and from U+0020 on, but for
// surrogates and U+FFFE, U+FFFF), else 0. Texts of the record come from
// devices and files, in any bytes.
size_t xml_char_at(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  // Below 0x80 only tab, LF, CR and 0x20 on are accepted; for example 0x07 returns 0.
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  // The lead byte fixes the sequence length; a continuation byte (0x80 to 0xBF) met as a lead, or
  // a sequence running past the end, yields 0.
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // 0x7F >> n keeps the lead's payload bits: for "é", C3 A9, n is 2, the mask 0x1F leaves 3, and
  // cp becomes 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Minimum code points per length reject overlong forms: C0 80 decodes to 0, below 0x80, so it
  // returns 0.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
      cp == 0xFFFF)
    return 0;
  return n;
}

bool xml_text_ok(const std::string& s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n)
    if ((n = xml_char_at(s, i)) == 0) return false;
  return true;
}

// The text with every byte that is no character of an XML document as
// U+FFFD: for a key, which must be text.
std::string xml_text_of(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = xml_char_at(s, i);
    // Each bad byte becomes one U+FFFD and only that byte is skipped, so the bytes after it are
    // judged on their own.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Every three input bytes become four digits, with '=' padding for a short tail: "ab" is 0x616200,
// digits 24, 22, 8, giving "YWI=".
std::string base64(const std::string& s) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and up from sign-extending into the upper
    // bits.
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < s.size() ? kDigits[v >> 6 & 63] : '=';
    out += i + 2 < s.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

void plist_key(const char* key) {
  indent();
  // The key is written unescaped; within this file it is called only with fixed ASCII names.
  std::printf("<key>%s</key>\n", key);
}

// A text as a string, or, when its bytes are no XML text (not UTF-8, or
// control characters), as data holding those bytes: the document stays
// well-formed and the value whole.
void plist_string(const std::string& s) {
  indent();
  if (xml_text_ok(s))
    std::printf("<string>%s</string>\n", xml_escaped(s).c_str());
  else
    std::printf("<data>%s</data>\n", base64(s).c_str());
}

void plist_integer(int64_t v) {
  indent();
  std::printf("<integer>%" PRId64 "</integer>\n", v);
}

// "BRAND-KIND "label"" of a record that carries one of our labels.
void our_label(const dvhinfo* d) {
  std::printf("%s-%s \"%s\"", BrandAbbrv, label_kind_text(d->voltype), text(d->label).c_str());
}

void listing_short(const dvhinfo* d, int flags) {
  std::printf("%-10s [%s] ", text(d->devname).c_str(), text(d->inquiry).c_str());
  if (ours(d->voltype))
    our_label(d);
  else
    std::printf("%s  ", type_name(d->voltype));
  if (flags & LIST_CONTROLLER)
    std::printf("Controller#: '%s' Serial#: '%s' ", text(d->controller).c_str(),
                text(d->serial).c_str());
  // Sectors and sector size are printed whatever the label type; only our labels add the maximum.
  std::printf("Sectors: %" PRId64 ". Sector Size: %d. ", d->size, d->sector_size);
  if (ours(d->voltype)) std::printf(" Maximum sectors: %" PRId64 ".", d->max_size);
  if (d->voltype == kEfi && (flags & LIST_GUID))
    std::printf(" GUID %s.", guid_text(d->gpt_tail).c_str());
}

void listing_text(const dvhinfo* d, int flags) {
  std::printf("%-10s [%s] ", text(d->devname).c_str(), text(d->inquiry).c_str());
  if (ours(d->voltype))
    our_label(d);
  else
    std::printf("%s", type_name(d->voltype));
  std::printf("  Controller '%s', Serial '%s', Sector Size %d, Sectors ",
              text(d->controller).c_str(), text(d->serial).c_str(), d->sector_size);
  if (ours(d->voltype)) {
    std::printf("%" PRId64, d->size);
    print_size(bytes_of(d->size, d->sector_size));
    // Max is shown only when the size differs from both limits: size 1000 with max_efi 1000 prints
    // no Max.
    if (d->size != d->max_efi && d->size != d->max_vtoc) std::printf(", Max %" PRId64, d->max_size);
    if (d->voltype == kEfi && (flags & LIST_GUID))
      std::printf(", GUID %s", guid_text(d->gpt_tail).c_str());
  } else {
    // For other label types the maximum and its byte size stand in place of the current size.
    std::printf("Max %" PRId64, d->max_size);
    print_size(bytes_of(d->max_size, d->sector_size));
  }
}

// The template with %B, %C, %L and %S replaced, at most 255 characters.
void listing_template(const dvhinfo* d, const char* tmpl) {
  constexpr size_t kMax = 255;
  char line[kMax + 1];
  size_t n = 0;
  // A null template counts as empty, and output stops at 255 characters, dropping the rest of the
  // template.
  for (const char* p = tmpl ? tmpl : ""; *p && n < kMax; ++p) {
    if (*p != '%') {
      line[n++] = *p;
      continue;
    }
    std::string value;
    // Steps onto the character after the percent sign.
    switch (*++p) {
      case 'B': value = std::to_string(d->size); break;
      case 'C': value = text(d->controller); break;
      case 'L': value = std::to_string(d->lun); break;
      case 'S': value = text(d->serial); break;
      // Backing up leaves p on the terminator for the loop's ++p, so the loop ends instead of
      // reading past the string.
      case 0: --p; continue;  // a percent sign ending the template
      // An unknown directive such as "%x" writes nothing, neither the percent sign nor the letter.
      default: continue;      // dropped with its character
    }
    // A value is cut to the room left, so the line never exceeds kMax and line[n] stays in bounds.
    const size_t take = std::min(value.size(), kMax - n);
    std::memcpy(line + n, value.data(), take);
    n += take;
  }
  line[n] = 0;
  std::fputs(line, stdout);
}

void listing_config_line(const dvhinfo* d, int form, const char* tmpl, int flags) {
  const bool usable = !(d->flags & DVH_UNUSABLE);
  const bool notes = flags & LIST_EFI_NOTES;
  bool unsafe = false, safe = false;
  if (notes) {
    // A usable disk with our volume-header label whose EFI maximum is below its size cannot be
    // converted: size 1000 with max_efi 900 prints "short by 100".
    if (usable && d->voltype == kVtoc && d->max_efi < d->size) {
      unsafe = true;
      std::printf("# maxsize_efi %" PRId64 " # size %" PRId64 " # short by %" PRId64, d->max_efi,
                  d->size, d->size - d->max_efi);
    }
    safe = usable && d->voltype == kVtoc && !unsafe;
    // With notes on, every line but a safe candidate is commented out, so only the disks that can
    // be converted remain active configuration lines.
    if (!safe) std::fputs("# ", stdout);
  }
  if (form == 4) {
    listing_template(d, tmpl);
    std::printf(" %s ", text(d->devname).c_str());
  } else {
    std::printf("%s %s", ours(d->voltype) ? text(d->label).c_str() : "XrfsDisk_UNKNOWN",
                text(d->devname).c_str());
  }
  if (ours(d->voltype))
    std::printf(" %" PRId64 " %s", d->size, safe ? "EFI" : label_kind_text(d->voltype));
  std::printf("    # host %d lun %d sectors %" PRId64 " sector_size %d inquiry [%s] serial %s",
              d->port, d->lun, d->size, d->sector_size, text(d->inquiry).c_str(),
              text(d->serial).c_str());
  if (!notes) return;
  if (safe) {
    std::fputs(" [Safe conversion candidate]", stdout);
  } else if (usable) {
    // Unusable disks get no note here; disk_listing adds their reason after the line.
    if (unsafe)
      std::printf(" [Unsafe to convert -- max EFI size is %" PRId64 " sectors, size is %" PRId64 "]",
                  d->max_efi, d->size);
    else if (d->voltype == kEfi)
      std::printf(" [Already has %s EFI label]", BrandAbbrv);
    else if (d->voltype != kVtoc)
      std::printf(" [No %s label]", BrandAbbrv);
  }
}

void plist_disk_dict(const dvhinfo* d, int flags) {
  indent();
  // The device name becomes a key, which cannot fall back to data, so any bytes that are not XML
  // text become U+FFFD before escaping.
  std::printf("<key>%s</key>\n", xml_escaped(xml_text_of(text(d->devname))).c_str());
  indent();
  std::fputs("<dict>\n", stdout);
  ++plist_level;
  plist_key("Host");
  plist_integer(d->port);
  plist_key("InquiryString");
  plist_string(text(d->inquiry));
  plist_key("LUN");
  plist_integer(d->lun);
  if (ours(d->voltype)) {
    plist_key("Label");
    plist_string(text(d->label));
  }
  if (d->voltype != 0) {
    plist_key("LabelType");
    indent();
    // Type 0 omits LabelType altogether; types outside 1 to 10 are written as TYPE-n.
    if (d->voltype >= 1 && d->voltype <= 10)
      std::printf("<string>%s</string>\n", voltype_names[d->voltype]);
    else
      std::printf("<string>TYPE-%d</string>\n", d->voltype);
  }
  plist_key("MaxSectors");
  plist_integer(d->max_size);
  plist_key("RawMaxSectors");
  plist_integer(d->raw_capacity);
  plist_key("SectorSize");
  plist_integer(d->sector_size);
  plist_key("Sectors");
  plist_integer(d->size);
  plist_key("SerialNumber");
  plist_string(text(d->serial));
  if (flags & LIST_CONTROLLER) {
    plist_key("Controller");
    plist_string(text(d->controller));
  }
  if (d->unusable != 0) {
    plist_key("Unusable");
    // A reason outside 1 to UNUSABLE_REASONS-1 is written as "Unknown", whereas the line forms
    // print no note for it.
    plist_string(d->unusable > 0 && d->unusable < UNUSABLE_REASONS ? unusable_reasons[d->unusable]
                                                                    : "Unknown");
  }
  if (d->voltype == kEfi) {
    plist_key("GUID");
    plist_string(guid_text(d->gpt_tail));
  }
  --plist_level;
  indent();
  std::fputs("</dict>\n", stdout);
}

}  // namespace

void print_size(uint64_t bytes) {
  constexpr double kMiB = 1048576.0, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  const double b = static_cast<double>(bytes);
  // Thresholds are powers of two: 1610612736 bytes is at least 2^30, so it prints " (1.5GB)";
  // anything below 1 GiB is in MB.
  if (bytes >= (uint64_t{1} << 40))
    std::printf(" (%.1fTB)", b / kTiB);
  else if (bytes >= (uint64_t{1} << 30))
    std::printf(" (%.1fGB)", b / kGiB);
  else
    std::printf(" (%.1fMB)", b / kMiB);
}

void disk_listing(const dvhinfo* d, int form, const char* line_template, int flags) {
  switch (form) {
    case 1: listing_short(d, flags); break;
    case 2: listing_text(d, flags); break;
    case 3:
    case 4: listing_config_line(d, form, line_template, flags); break;
    // The dict ends its own lines, so form 5 skips the unusable note and the newline but still
    // flushes.
    case 5:
      plist_disk_dict(d, flags);
      std::fflush(stdout);
      return;
    default:
      // An unknown form writes nothing, not even a newline.
      return;
  }
  if (d->unusable >= 1 && d->unusable < UNUSABLE_REASONS)
    std::printf(" [Unusable: %s]", unusable_reasons[d->unusable]);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void plist_begin() {
  std::fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n",
      stdout);
  // Starting at 1 indents each disk key one tab inside the top-level dict.
  plist_level = 1;
  std::fflush(stdout);
}

void plist_end() {
  std::fputs("</dict>\n</plist>\n", stdout);
  plist_level = 0;
  std::fflush(stdout);
}

#ifdef XRFS_TESTING
// Lets a test that ended in the middle of a property list start the next one at depth 0.
void listing_reset_for_tests() { plist_level = 0; }
#endif
