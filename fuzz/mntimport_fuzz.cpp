// Fuzz target of the mount import file: any options file gives a record and
// the mask of the rows it set, or a status with no record and an empty mask;
// a record taken passes through the table and DLAN checks (not the mount
// point's, which reads the machine) with terminated messages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/base/settings.h"
#include "fuzz_env.h"
#include "mountcfg/mntcheck.h"

namespace {
std::string g_path;
void quiet_syslog(int, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = fuzz_env::make_private_root() + "/options";
  lib_hooks.syslog_hook = quiet_syslog;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  fuzz_env::write_file(g_path, data, size);
  char msg[512];
  uint64_t mask = ~uint64_t{0};
  MntArgs* record = nullptr;
  int rc = MntArgsImport(g_path.c_str(), msg, sizeof msg, &mask, &record);
  fuzz_env::check_terminated(msg, sizeof msg, "MntArgsImport");
  if (rc != 0) {
    if (record || mask != 0) {
      fprintf(stderr, "failed import (%d) left a record or a mask\n", rc);
      abort();
    }
    return 0;
  }
  if (!record) abort();
  if (mask & ~MNTMASK_ALL) {
    fprintf(stderr, "mask 0x%llx beyond the table's rows\n", (unsigned long long)mask);
    abort();
  }
  char checks[2048];
  uint64_t rows = MNTMASK_ALL & ~mnt_bit(MNTBIT_MNTPOINT);
  int failed = MntArgsValidate(record, &rows, checks, sizeof checks);
  fuzz_env::check_terminated(checks, sizeof checks, "MntArgsValidate");
  if (failed < 0 || (failed == 0) != (rows == 0)) {
    fprintf(stderr, "%d failures but mask 0x%llx\n", failed, (unsigned long long)rows);
    abort();
  }
  MntArgsCheckDlan(record, checks, sizeof checks);
  fuzz_env::check_terminated(checks, sizeof checks, "MntArgsCheckDlan");
  MntArgsFree(&record);
  return 0;
}
