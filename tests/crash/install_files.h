// Files of the test's installation root as the replacement tests look at
// them: the configuration and history folders, whole-file reads and writes,
// and a folder's names.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_env.h"

namespace crash_files {

inline std::string config_dir() { return xrfs_test::install_root() + "/config"; }
inline std::string history_dir() { return xrfs_test::install_root() + "/data/fs1/config_history"; }

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in the folder (none when it cannot be read).
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  return out;
}

}  // namespace crash_files
