// Fuzz target of the brand file (config/oem/oem.inf): any file leaves every
// brand text terminated within its limit, the bitmap and icon paths under
// the installation root's oem folder (the bitmap may be empty).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/startup/root.h"
#include "fuzz_env.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& base = fuzz_env::make_private_root();
  std::filesystem::create_directories(base + "/root/config/oem");
  g_path = base + "/root/config/oem/oem.inf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  fuzz_env::write_file(g_path, data, size);
  brand_reset_for_tests();
  brand_load();
  for (int i = 0; brand_keywords[i].keyword; ++i) {
    const brand_keyword_t& k = brand_keywords[i];
    size_t limit = size_t(k.limit) < size_t(MAXBRANDLENGTH) ? size_t(k.limit) : MAXBRANDLENGTH;
    fuzz_env::check_terminated(k.buffer, limit, k.keyword);
  }
  const std::string oem = std::string(get_install_root()) + "\\config\\oem\\";
  for (const char* path : {BrandBitmap, BrandIcon}) {
    if (path[0] != '\0' && strncmp(path, oem.c_str(), oem.size()) != 0) {
      fprintf(stderr, "brand path outside the oem folder: %s\n", path);
      abort();
    }
  }
  return 0;
}
