// Shared helpers of the server runtime tests: configuration texts written to
// files of the test root, loads through the run-time loader, and a clean
// state of the loader, the physical I/O layer and the run time per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace srvtest {

// Writes text to <root>/config/<fs>.cfg (or removes it for an empty text) and
// returns the file's path.
std::string write_config(const std::string& fs, const std::string& text);
// Loads text in mode through an open descriptor (cfg_load_fd) as file system
// fs; the result, with the messages in *messages when given.
int load_text(int mode, const std::string& text, std::string* messages = nullptr,
              const std::string& fs = "testfs");

// Resets the loader's variables and tables, the physical I/O layer, the run
// time and lib_settings.fs_name around each test.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace srvtest
