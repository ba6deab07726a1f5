// Fuzz target of the port-range file (config/fsports): any file gives port
// values in range, a port range that is empty or runs upwards, and messages
// that fit their lines; the first byte picks which values are asked for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/startup/fsports.h"
#include "common/base/settings.h"
#include "fuzz_env.h"

namespace {
std::string g_path;
void check_message(int, const char* text) {
  if (strnlen(text, 1024) >= 1024) abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = fuzz_env::make_private_root() + "/root/config/fsports";
  lib_hooks.msg_hook = check_message;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  fuzz_env::write_file(g_path, data + 1, size - 1);
  const uint8_t ask = data[0];
  uint16_t minport = 7, maxport = 7, altpmap = 7;
  fsports_read(ask & 1 ? &minport : nullptr, ask & 2 ? &maxport : nullptr,
               ask & 4 ? &altpmap : nullptr, ask & 8);
  if ((ask & 3) == 3 && !(minport == 0 && maxport == 0) && (minport == 0 || maxport < minport)) {
    fprintf(stderr, "port range %u..%u\n", minport, maxport);
    abort();
  }
  if (!(ask & 1) && minport != 7) abort();  // an output not asked for is untouched
  return 0;
}
