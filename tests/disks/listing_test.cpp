// Disk listings: each form's exact output for a small farm, the template
// codes, the EFI conversion notes, escaping and sizes.
#include "disks/listing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/startup/root.h"
#include "identity_fixture.h"

using disk_test::IdentityFarm;
using disk_test::record;

namespace {

// Runs the callable and returns everything it wrote to stdout as one string; the tests compare
// listings this way, and SetUp uses it only to swallow whatever open prints.
std::string captured(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// Three records of the IdentityFarm disks, opened once per test: efi, bare and vtoc. The fields
// set after each open replace what open found, so every expected line below follows from these
// values.
class Listing : public IdentityFarm {
 protected:
  void SetUp() override {
    // The farm is installed only after the base setup and brand_load, and before any of the three
    // opens.
    IdentityFarm::SetUp();
    brand_load();
    farm.install();
    // LUN 0 through its first path with an EFI label of ours.
    efi = record("PhysicalDrive0");
    // An ASSERT inside a void lambda returns only from the lambda, so a failed open is recorded
    // but SetUp still goes on to set the fields.
    captured([&] { ASSERT_EQ(open(&efi), 0); });
    efi.voltype = 8;
    std::snprintf(efi.label, sizeof efi.label, "XrfsDisk0");
    efi.size = 2000000;
    efi.sector_size = 512;
    // The sizes sit just under the raw capacity shown as RawMaxSectors in the property list
    // (2097152): 2097152 - 34 = 2097118 here, and 2097152 - 6 = 2097146 for the 4096-byte disk
    // below.
    efi.max_efi = efi.max_size = 2097118;
    efi.max_vtoc = 2054272;
    // The printed GUID is 12345678-9abc-11f0-8001-020304050607: the first three fields are taken
    // with their bytes reversed (78 56 34 12 gives 12345678) and the last eight bytes in order.
    const uint8_t g[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0x11,
                           0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::memcpy(efi.gpt_tail, g, 16);
    // LUN 3 (4096-byte sectors) through its second path, unlabelled.
    bare = record("PhysicalDrive7");
    captured([&] { ASSERT_EQ(open(&bare), 0); });
    bare.sector_size = 4096;
    bare.max_efi = bare.max_size = 2097146;
    bare.max_vtoc = 2056064;
    // LUN 1 with a volume-header label larger than an EFI label allows.
    vtoc = record("PhysicalDrive2");
    captured([&] { ASSERT_EQ(open(&vtoc), 0); });
    vtoc.voltype = 7;
    // Ampersand, angle brackets and a quote: the text forms print them as they are, while the
    // property list must escape each one.
    std::snprintf(vtoc.label, sizeof vtoc.label, "A&B<C>\"");
    // Size 2054272 exceeds max_efi 2000000 by 54272 sectors, which the conversion notes report as
    // "short by 54272" and unsafe.
    vtoc.size = vtoc.max_vtoc = vtoc.max_size = 2054272;
    vtoc.sector_size = 512;
    vtoc.max_efi = 2000000;
  }
  dvhinfo efi, bare, vtoc;
};

// Form 1 is the short line and form 2 the text line. The size in parentheses is sectors times
// sector size in MB: 2000000 * 512 / 1048576 = 976.6. For the unlabelled disk form 2 prints no
// sector count and sizes Max instead: 2097146 * 4096 bytes comes to 8.0GB.
TEST_F(Listing, ShortAndTextLines) {
  EXPECT_EQ(captured([&] {
              disk_listing(&efi, 1, nullptr, LIST_CONTROLLER | LIST_GUID);
              disk_listing(&bare, 1, nullptr, 0);
              disk_listing(&efi, 2, nullptr, LIST_GUID);
              disk_listing(&bare, 2, nullptr, 0);
              disk_listing(&vtoc, 2, nullptr, 0);
            }),
            "PhysicalDrive0 [SIMVEND SIMLUN          0001] HYFS-EFI \"XrfsDisk0\"Controller#: "
            "'5005076801000001' Serial#: '600A0B8000120000' Sectors: 2000000. Sector Size: 512.  "
            "Maximum sectors: 2097118. GUID 12345678-9abc-11f0-8001-020304050607.\n"
            "PhysicalDrive7 [SIMVEND SIMLUN          0001] unknown  Sectors: 0. Sector Size: "
            "4096. \n"
            "PhysicalDrive0 [SIMVEND SIMLUN          0001] HYFS-EFI \"XrfsDisk0\"  Controller "
            "'5005076801000001', Serial '600A0B8000120000', Sector Size 512, Sectors 2000000 "
            "(976.6MB), Max 2097118, GUID 12345678-9abc-11f0-8001-020304050607\n"
            "PhysicalDrive7 [SIMVEND SIMLUN          0001] unknown  Controller "
            "'5005076801000002', Serial '600A0B8000120003', Sector Size 4096, Sectors Max "
            "2097146 (8.0GB)\n"
            "PhysicalDrive2 [SIMVEND SIMLUN          0001] HYFS-VTOC \"A&B<C>\"\"  Controller "
            "'5005076801000001', Serial '600A0B8000120001', Sector Size 512, Sectors 2054272 "
            "(1003.1MB)\n");
}

// Form 3 is the configuration line. With LIST_EFI_NOTES a bracketed note is appended, and every
// line that is not a conversion candidate is commented out with "#". The vtoc disk also gets a "#
// maxsize_efi ... short by" prefix. Raising max_efi to 2097118 in the copy makes it a safe
// candidate, listed with EFI as its type.
TEST_F(Listing, ConfigurationLinesWithConversionNotes) {
  dvhinfo unusable = bare;
  // Marking the copy unusable changes its note to the reason text, "Unusable: Unable to read
  // label".
  disk_set_unusable(&unusable, UNUSABLE_NO_LABEL_READ, 1);
  dvhinfo safe = vtoc;
  safe.max_efi = 2097118;
  EXPECT_EQ(captured([&] {
              disk_listing(&efi, 3, nullptr, 0);
              disk_listing(&bare, 3, nullptr, 0);
              disk_listing(&vtoc, 3, nullptr, LIST_EFI_NOTES);
              disk_listing(&safe, 3, nullptr, LIST_EFI_NOTES);
              disk_listing(&efi, 3, nullptr, LIST_EFI_NOTES);
              disk_listing(&bare, 3, nullptr, LIST_EFI_NOTES);
              disk_listing(&unusable, 3, nullptr, LIST_EFI_NOTES);
            }),
            "XrfsDisk0 PhysicalDrive0 2000000 EFI    # host 2 lun 0 sectors 2000000 sector_size "
            "512 inquiry [SIMVEND SIMLUN          0001] serial 600A0B8000120000\n"
            "XrfsDisk_UNKNOWN PhysicalDrive7    # host 3 lun 3 sectors 0 sector_size 4096 inquiry "
            "[SIMVEND SIMLUN          0001] serial 600A0B8000120003\n"
            "# maxsize_efi 2000000 # size 2054272 # short by 54272# A&B<C>\" PhysicalDrive2 2054272 "
            "VTOC    # host 2 lun 1 sectors 2054272 sector_size 512 inquiry [SIMVEND SIMLUN          "
            "0001] serial 600A0B8000120001 [Unsafe to convert -- max EFI size is 2000000 sectors, "
            "size is 2054272]\n"
            "A&B<C>\" PhysicalDrive2 2054272 EFI    # host 2 lun 1 sectors 2054272 sector_size 512 "
            "inquiry [SIMVEND SIMLUN          0001] serial 600A0B8000120001 [Safe conversion "
            "candidate]\n"
            "# XrfsDisk0 PhysicalDrive0 2000000 EFI    # host 2 lun 0 sectors 2000000 sector_size "
            "512 inquiry [SIMVEND SIMLUN          0001] serial 600A0B8000120000 [Already has HYFS "
            "EFI label]\n"
            "# XrfsDisk_UNKNOWN PhysicalDrive7    # host 3 lun 3 sectors 0 sector_size 4096 "
            "inquiry [SIMVEND SIMLUN          0001] serial 600A0B8000120003 [No HYFS label]\n"
            "# XrfsDisk_UNKNOWN PhysicalDrive7    # host 3 lun 3 sectors 0 sector_size 4096 "
            "inquiry [SIMVEND SIMLUN          0001] serial 600A0B8000120003 [Unusable: Unable to "
            "read label]\n");
}

// %L, %C, %S and %B become the LUN, controller, serial and sector count. As the expected line
// shows, neither an x nor any percent sign from the rest of the template reaches the output.
TEST_F(Listing, TemplateCodes) {
  EXPECT_EQ(captured([&] { disk_listing(&efi, 4, "disk_%L_%C_%S_%B %x%%Z end%", 0); }),
            "disk_0_5005076801000001_600A0B8000120000_2000000 Z end PhysicalDrive0  2000000 EFI"
            "    # host 2 lun 0 sectors 2000000 sector_size 512 inquiry [SIMVEND SIMLUN          "
            "0001] serial 600A0B8000120000\n");
  // The expanded template never passes 255 characters.
  const std::string long_tmpl = std::string(220, 't') + "%C%C%C";
  // 220 characters plus three 16-character controllers would make 268, so the expansion is cut,
  // leaving exactly 255 characters before the device name.
  std::string out = captured([&] { disk_listing(&efi, 4, long_tmpl.c_str(), 0); });
  EXPECT_EQ(out.find(" PhysicalDrive0 "), 255u);
}

// Entries are printed between plist_begin and plist_end, one dict per record under its device
// name. Controller appears only with LIST_CONTROLLER, but GUID appears here without LIST_GUID.
// Label is left out where the record has none. Voltype 42 prints as TYPE-42 and unusable reason 20
// as Unknown, while the UTM LUN copy shows no LabelType at all.
TEST_F(Listing, PropertyList) {
  dvhinfo odd = bare;
  odd.voltype = 42;
  odd.unusable = 20;
  dvhinfo lost = bare;
  disk_set_unusable(&lost, UNUSABLE_UTM_LUN, 1);
  EXPECT_EQ(captured([&] {
              plist_begin();
              disk_listing(&efi, 5, nullptr, LIST_CONTROLLER);
              disk_listing(&vtoc, 5, nullptr, 0);
              disk_listing(&odd, 5, nullptr, 0);
              disk_listing(&lost, 5, nullptr, 0);
              plist_end();
            }),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>PhysicalDrive0</key>\n"
            "\t<dict>\n"
            "\t\t<key>Host</key>\n\t\t<integer>2</integer>\n"
            "\t\t<key>InquiryString</key>\n\t\t<string>SIMVEND SIMLUN          0001</string>\n"
            "\t\t<key>LUN</key>\n\t\t<integer>0</integer>\n"
            "\t\t<key>Label</key>\n\t\t<string>XrfsDisk0</string>\n"
            "\t\t<key>LabelType</key>\n\t\t<string>HYFS-EFI</string>\n"
            "\t\t<key>MaxSectors</key>\n\t\t<integer>2097118</integer>\n"
            "\t\t<key>RawMaxSectors</key>\n\t\t<integer>2097152</integer>\n"
            "\t\t<key>SectorSize</key>\n\t\t<integer>512</integer>\n"
            "\t\t<key>Sectors</key>\n\t\t<integer>2000000</integer>\n"
            "\t\t<key>SerialNumber</key>\n\t\t<string>600A0B8000120000</string>\n"
            "\t\t<key>Controller</key>\n\t\t<string>5005076801000001</string>\n"
            "\t\t<key>GUID</key>\n\t\t<string>12345678-9abc-11f0-8001-020304050607</string>\n"
            "\t</dict>\n"
            "\t<key>PhysicalDrive2</key>\n"
            "\t<dict>\n"
            "\t\t<key>Host</key>\n\t\t<integer>2</integer>\n"
            "\t\t<key>InquiryString</key>\n\t\t<string>SIMVEND SIMLUN          0001</string>\n"
            "\t\t<key>LUN</key>\n\t\t<integer>1</integer>\n"
            "\t\t<key>Label</key>\n\t\t<string>A&amp;B&lt;C&gt;&quot;</string>\n"
            "\t\t<key>LabelType</key>\n\t\t<string>HYFS-VTOC</string>\n"
            "\t\t<key>MaxSectors</key>\n\t\t<integer>2054272</integer>\n"
            "\t\t<key>RawMaxSectors</key>\n\t\t<integer>2097152</integer>\n"
            "\t\t<key>SectorSize</key>\n\t\t<integer>512</integer>\n"
            "\t\t<key>Sectors</key>\n\t\t<integer>2054272</integer>\n"
            "\t\t<key>SerialNumber</key>\n\t\t<string>600A0B8000120001</string>\n"
            "\t</dict>\n"
            "\t<key>PhysicalDrive7</key>\n"
            "\t<dict>\n"
            "\t\t<key>Host</key>\n\t\t<integer>3</integer>\n"
            "\t\t<key>InquiryString</key>\n\t\t<string>SIMVEND SIMLUN          0001</string>\n"
            "\t\t<key>LUN</key>\n\t\t<integer>3</integer>\n"
            "\t\t<key>LabelType</key>\n\t\t<string>TYPE-42</string>\n"
            "\t\t<key>MaxSectors</key>\n\t\t<integer>2097146</integer>\n"
            "\t\t<key>RawMaxSectors</key>\n\t\t<integer>2097152</integer>\n"
            "\t\t<key>SectorSize</key>\n\t\t<integer>4096</integer>\n"
            "\t\t<key>Sectors</key>\n\t\t<integer>0</integer>\n"
            "\t\t<key>SerialNumber</key>\n\t\t<string>600A0B8000120003</string>\n"
            "\t\t<key>Unusable</key>\n\t\t<string>Unknown</string>\n"
            "\t</dict>\n"
            "\t<key>PhysicalDrive7</key>\n"
            "\t<dict>\n"
            "\t\t<key>Host</key>\n\t\t<integer>3</integer>\n"
            "\t\t<key>InquiryString</key>\n\t\t<string>SIMVEND SIMLUN          0001</string>\n"
            "\t\t<key>LUN</key>\n\t\t<integer>3</integer>\n"
            "\t\t<key>MaxSectors</key>\n\t\t<integer>2097146</integer>\n"
            "\t\t<key>RawMaxSectors</key>\n\t\t<integer>2097152</integer>\n"
            "\t\t<key>SectorSize</key>\n\t\t<integer>4096</integer>\n"
            "\t\t<key>Sectors</key>\n\t\t<integer>0</integer>\n"
            "\t\t<key>SerialNumber</key>\n\t\t<string>600A0B8000120003</string>\n"
            "\t\t<key>Unusable</key>\n\t\t<string>UTM LUN</string>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

// Texts from devices and files in bytes that are no XML text (not UTF-8,
// control characters) keep the property list well-formed: a value becomes
// data holding the bytes, a key shows them as replacement characters; UTF-8
// text stays a string.
TEST_F(Listing, PropertyListStaysWellFormedWhateverTheBytes) {
  dvhinfo odd = vtoc;
  // The string literals are split so the hex escape stops at \xff; written in one piece, \xffD
  // would parse as a single longer escape, and likewise \x1b1.
  std::snprintf(odd.devname, sizeof odd.devname, "Physical\xff" "Drive2");
  std::snprintf(odd.label, sizeof odd.label, "disk\xe9\x01");
  std::snprintf(odd.serial, sizeof odd.serial, "SN\x1b" "1");
  dvhinfo utf8 = vtoc;
  // C3 A9 is a valid two-byte UTF-8 sequence, so this label must stay a string.
  std::snprintf(utf8.label, sizeof utf8.label, "disk\xc3\xa9");
  const std::string out = captured([&] {
    plist_begin();
    disk_listing(&odd, 5, nullptr, 0);
    disk_listing(&utf8, 5, nullptr, 0);
    plist_end();
  });
  EXPECT_NE(out.find("<key>Physical\xEF\xBF\xBD" "Drive2</key>\n"), std::string::npos) << out;
  // The base64 values are exactly the raw bytes: ZGlza+kB decodes to "disk" E9 01, and U04bMQ== to
  // "SN" 1B "1".
  EXPECT_NE(out.find("<key>Label</key>\n\t\t<data>ZGlza+kB</data>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<key>SerialNumber</key>\n\t\t<data>U04bMQ==</data>\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("<key>Label</key>\n\t\t<string>disk\xc3\xa9</string>\n"), std::string::npos)
      << out;
  // No raw control character or lone E9 byte may reach the output in any form.
  EXPECT_EQ(out.find('\x01'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\xe9'), std::string::npos);
}

// Reason 20 has no text, so the form-1 line carries no unusable suffix. Forms 6 and 0 print
// nothing at all, so the whole output is that one line.
TEST_F(Listing, UnknownUnusableReasonAndFormsGiveNoSuffix) {
  dvhinfo odd = bare;
  odd.unusable = 20;
  std::string out = captured([&] {
    disk_listing(&odd, 1, nullptr, 0);
    disk_listing(&odd, 6, nullptr, 0);
    disk_listing(&odd, 0, nullptr, 0);
  });
  EXPECT_EQ(out, "PhysicalDrive7 [SIMVEND SIMLUN          0001] unknown  Sectors: 0. Sector Size: "
                 "4096. \n");
}

// One byte under 1 GiB stays in MB and rounds up to 1024.0MB. UINT64_MAX is about 2^64 bytes, and
// 2^64 / 2^40 = 2^24 = 16777216, which is why it prints as 16777216.0TB.
TEST(PrintSize, Units) {
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {1073741824, " (1.0GB)"},
      {1073741823, " (1024.0MB)"},
      {uint64_t{1} << 40, " (1.0TB)"},
      {0, " (0.0MB)"},
      {UINT64_MAX, " (16777216.0TB)"},
  };
  for (auto& c : cases)
    EXPECT_EQ(captured([&] { print_size(c.bytes); }), c.text) << c.bytes;
}

}  // namespace
