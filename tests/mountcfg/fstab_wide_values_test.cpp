// Values wider than the record field that takes them. The Fstab store keeps
// the 16-bit options as DWORDs: a stored value that does not fit its field
// is not read as another value that does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mount_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"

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

}  // namespace
