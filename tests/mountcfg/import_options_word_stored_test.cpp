// An options file's options word, imported and stored with the mask the
// import reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mntcheck.h"
#include "support/fresh_host.h"

namespace {

class ImportOptionsWordStored : public xrfs_test::FreshHostTest {};

// The import reports the rows the file gave; a caller that stores the
// imported record with that mask must find in the store what the file said.
TEST_F(ImportOptionsWordStored, OptionsGivenInTheFileAreStored) {
  struct Case {
    const char* line;
    uint64_t bits;
  } const cases[] = {
      {"mntoptions=0x4000000080000080", 0x4000000080000000ull},
      {"MountOptions=0x80000000", 0x80000000ull},
      {"MountOptions2=0x40000000", 0x4000000000000000ull},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string fs = "imp" + std::to_string(++serial);
    const std::string path = host() + "-" + fs + ".opt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "fsname=%s\nmntpoint=C:\\mnt\\%s\n%s\n", fs.c_str(), fs.c_str(), c.line);
    fclose(f);
    char msg[512] = "";
    uint64_t mask = 0;
    MntArgs* r = nullptr;
    ASSERT_EQ(MntArgsImport(path.c_str(), msg, sizeof msg, &mask, &r), 0) << msg;
    ASSERT_EQ(r->mntoptions & c.bits, c.bits) << "the import read the word";
    ASSERT_EQ(FstabWriteMntArgs(r, &mask), 0);
    MntArgsFree(&r);
    MntArgs* back = nullptr;
    ASSERT_EQ(FstabReadMntArgs(fs.c_str(), &back), 0);
    EXPECT_EQ(back->mntoptions & c.bits, c.bits)
        << "the options the file gave were not stored: the import's mask left them out";
    MntArgsFree(&back);
  }
}

}  // namespace
