// Importing over a configured, mounted file system whose record is kept under
// its name rather than its drive letter (as a record first made for a folder
// and then moved to a drive letter is kept).
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <string>

#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "support/fresh_host.h"
#include "winsim/services.h"

namespace {

class ImportOverMovedRecord : public xrfs_test::FreshHostTest {};

// A record for data1 is written under its name as key (fstab_key "data1") with mount point E:,
// data1 is mounted, and an options file with Threads=16 is imported over it; afterwards the store
// must hold exactly one record whose fsname is data1, and the lookup by name must return Threads
// 16.
TEST_F(ImportOverMovedRecord, OverwriteLeavesOneRecordWithTheImportedOptions) {
  // Registers a file-system driver service named xrfs and marks it running before the mount below;
  // a null handle from CreateServiceA is not asserted, only the state change is.
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = CreateServiceA(m, "xrfs", "xrfs", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                               SERVICE_AUTO_START, 1, "x.sys", nullptr, nullptr, nullptr, nullptr,
                               nullptr);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  ASSERT_EQ(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);

  MntArgs* r = MntArgsNew();
  ASSERT_NE(r, nullptr);
  snprintf(r->fsname, sizeof r->fsname, "data1");
  snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
  // Keying the record by its name rather than by "E:" gives the moved-record case that the import
  // has to find and replace.
  snprintf(r->fstab_key, sizeof r->fstab_key, "data1");
  uint64_t mask = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r, &mask), 0);
  MntArgsFree(&r);
  char err[256] = "";
  ASSERT_EQ(FsMountByName("data1", err, sizeof err), 0) << err;

  const std::string path = host() + "-data1.opt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "fsname=data1\nmntpoint=E:\nThreads=16\n");
  fclose(f);
  char msg[512] = "";
  MntArgs* imported = nullptr;
  // The import overwrites mask with the rows the file gave, and that same mask is passed to the
  // write further down.
  ASSERT_EQ(MntArgsImport(path.c_str(), msg, sizeof msg, &mask, &imported), 0) << msg;
  int write = 0, overwrite = 0;
  // Both counts are 1: the import sees an existing record for data1 and reports the write as an
  // overwrite.
  ASSERT_EQ(FstabImportConfig(imported, 1, &write, &overwrite), 0);
  ASSERT_EQ(write, 1);
  ASSERT_EQ(overwrite, 1);
  ASSERT_EQ(FstabWriteMntArgs(imported, &mask), 0);
  MntArgsFree(&imported);

  int records = 0;
  FstabEnum* e = nullptr;
  MntArgs* x = nullptr;
  // Enumeration runs until the status is non-zero; each record is freed in the loop, so x is
  // reused for the next one.
  for (int st = FstabEnumOpen(&e, &x); st == 0; st = FstabEnumNext(e, &x)) {
    // Names are counted case-insensitively, so a leftover record spelled "Data1" would also count.
    records += strcasecmp(x->fsname, "data1") == 0;
    MntArgsFree(&x);
  }
  FstabEnumClose(&e);
  EXPECT_EQ(records, 1) << "the overwrite left the old record of data1 beside the new one";
  MntArgs* found = nullptr;
  ASSERT_EQ(FstabFindByFsname("data1", &found), 0);
  EXPECT_EQ(found->Threads, 16) << "the record the library finds for data1 still has the options it had before the import";
  MntArgsFree(&found);
}

}  // namespace
