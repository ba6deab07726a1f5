// Values wider than the record field that takes them. The Fstab store keeps
// the 16-bit options as DWORDs: a stored value that does not fit its field
// is not read as another value that does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mount_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/regval.h"
#include "common/startup/root.h"

namespace {

class FstabWideValuesTest : public mount_test::MountTest {};

// A 16-bit option that another tool stored as a DWORD too large for it: the
// read does not take its low 16 bits as the option.
TEST_F(FstabWideValuesTest, a_stored_16_bit_option_too_large_is_not_read_as_its_low_bits) {
  const std::string key = std::string(FSTAB_KEY) + "\\E:";
  set_sz(key, "Fsname", "data1");
  set_sz(key, "MntPoint", "E:");
  for (const char* name : {"Threads", "Timeout", "MountRetry"}) {
    SCOPED_TRACE(name);
    const MntDesc* row = nullptr;
    for (const MntDesc* d = MntDescTable; d->type != MNTDESC_TYPE_END; ++d)
      if (d->reg_name && strcmp(d->reg_name, name) == 0) row = d;
    ASSERT_NE(row, nullptr);
    // 65536 more than the default: its low 16 bits are the default itself.
    set_dword(key, name, static_cast<DWORD>(0x10000 + row->def));
    MntArgs* r = nullptr;
    int rc = FstabReadMntArgs("E:", &r);
    if (rc == 0) {
      EXPECT_NE(MntDescGet(row, r), row->def)
          << "the stored " << 0x10000 + row->def << " was read as " << MntDescGet(row, r);
    }
    MntArgsFree(&r);
    set_dword(key, name, static_cast<DWORD>(row->def));
  }
}

// The other values a read takes into narrower fields: a NIC subkey's name
// longer than a NIC block holds is refused (cut, it would name another
// subkey, which the next write would put in its place), and the product
// key's SysLogLevel beyond 16 bits stays a level above every syslog level.
TEST_F(FstabWideValuesTest, names_and_levels_wider_than_their_fields) {
  const std::string key = std::string(FSTAB_KEY) + "\\E:";
  set_sz(key, "Fsname", "data1");
  set_sz(key, "MntPoint", "E:");
  const std::string nic = key + "\\Nics\\0011223344556677";  // 16 characters
  set_dword(nic, "Unused", 0);
  MntArgs* r = nullptr;
  EXPECT_EQ(FstabReadMntArgs("E:", &r), 111);
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(RegDeleteTree(REGROOT_HKLM, nic.c_str(), nullptr), 0);
  set_dword(key + "\\Nics\\001122334455667", "Unused", 0);  // 15: held whole
  ASSERT_EQ(FstabReadMntArgs("E:", &r), 0);
  ASSERT_EQ(r->numnicargs, 1u);
  EXPECT_STREQ(r->nics[0].name, "001122334455667");
  MntArgsFree(&r);

  set_dword(XRFS_PRODUCT_KEY, "SysLogLevel", 0x10006);
  ASSERT_EQ(FstabReadMntArgs("E:", &r), 0);
  EXPECT_EQ(r->syslog, 0xFFFF);
  MntArgsFree(&r);
  r = MntArgsNew();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->syslog, 0xFFFF);
  MntArgsFree(&r);
}

}  // namespace
