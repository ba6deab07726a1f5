// NIC blocks that the store cannot keep as the Nics subkey of one NIC.
#include <gtest/gtest.h>

#include <cstring>

#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "support/fresh_host.h"

namespace {

class NicNamesStored : public xrfs_test::FreshHostTest {};

constexpr uint32_t kPresent = DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS;

struct NicCase {
  const char* what;
  const char* name;
  size_t name_len;
  uint32_t flags;
};

// A record that a write takes must read back with the NICs it was written
// with; a name the store cannot keep must be refused by the write, not
// turned into a record that reads back without its NIC or cannot be read.
TEST_F(NicNamesStored, WrittenRecordReadsBackWithItsNics) {
  const NicCase cases[] = {
      {"sixteen characters, no terminator", "abcdefghijklmnop", 16, kPresent},
      {"empty name", "", 0, kPresent},
      {"backslash inside", "eth0\\x", 6, kPresent},
      {"counted, but its block not marked present", "eth1", 4, DLAN_NIC_NO_ADDRESS},
  };
  char letter = 'P';
  for (const NicCase& c : cases) {
    SCOPED_TRACE(c.what);
    const char key[3] = {++letter, ':', '\0'};
    MntArgs* r = MntArgsNew();
    ASSERT_NE(r, nullptr);
    snprintf(r->fsname, sizeof r->fsname, "dlan%c", letter);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", key);
    r->numnicargs = 2;
    memcpy(r->nics[0].name, "eth9", 4);
    r->nics[0].flags = DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS;
    memcpy(r->nics[1].name, c.name, c.name_len);
    r->nics[1].flags = c.flags;
    const uint64_t mask = MNTMASK_ALL;
    int rc = FstabWriteMntArgs(r, &mask);
    MntArgsFree(&r);
    if (rc != 0) continue;  // refused in words: nothing stored
    MntArgs* back = nullptr;
    rc = FstabReadMntArgs(key, &back);
    EXPECT_EQ(rc, 0) << "the write reported success, yet the record no longer reads";
    if (back) {
      EXPECT_EQ(back->numnicargs, 2u) << "the write reported success, yet a NIC was not stored";
      bool found = false;
      for (uint32_t i = 0; i < back->numnicargs && i < MNT_MAX_NICS; ++i)
        found |= strncmp(back->nics[i].name, c.name, sizeof back->nics[i].name) == 0 &&
                 strnlen(back->nics[i].name, sizeof back->nics[i].name) == c.name_len;
      EXPECT_TRUE(found) << "the write reported success, yet the NIC came back under another name";
      MntArgsFree(&back);
    }
  }
}

}  // namespace
