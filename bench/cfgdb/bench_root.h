// Shared by the line database's benchmarks: writing a whole file, and a
// private installation root and host folder under a scratch folder, named
// by XRFSROOT and XRFS_HOST_DIR for the libraries and dialogs measured.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace cfgdb_bench {

// Writes text as the whole file; ends the program when it cannot.
inline void put_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
}

// Makes <scratch>/root/config and <scratch>/host and points the environment
// at them; returns the root's config folder.
inline std::string private_root(const std::string& scratch) {
  const std::string root = scratch + "/root";
  std::error_code ec;
  std::filesystem::create_directories(root + "/config", ec);
  std::filesystem::create_directories(scratch + "/host", ec);
  if (ec) {
    fprintf(stderr, "cannot make %s: %s\n", root.c_str(), ec.message().c_str());
    exit(1);
  }
  setenv("XRFSROOT", root.c_str(), 1);
  setenv("XRFS_HOST_DIR", (scratch + "/host").c_str(), 1);
  return root + "/config";
}

}  // namespace cfgdb_bench
