// program_exit: its text, its exit code and the optional wait for return.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/sysutil/sysutil.h"
#include "support/test_env.h"
#include "sysutil_fixture.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// The death-test child runs a private copy of the test binary, whose folder
// its main would remove on return; program_exit never returns, so the child
// removes it first.
void drop_child_folder() {
  std::error_code ec;
  std::filesystem::remove_all(xrfs_test::base_dir(), ec);
}

TEST(ProgramExitDeathTest, StatusTextAndCode) {
  EXPECT_EXIT((drop_child_folder(), program_exit(3, 0)), testing::ExitedWithCode(3),
              HasSubstr("Program has exited with status (3)\n"));
  EXPECT_EXIT((drop_child_folder(), program_exit(0, 0)), testing::ExitedWithCode(0),
              Not(HasSubstr("Program has exited")));
  // A status a shell would read as 0 reaches it as a failure.
  EXPECT_EXIT((drop_child_folder(), program_exit(512, 0)), testing::ExitedWithCode(255),
              HasSubstr("Program has exited with status (512)\n"));
}

TEST(ProgramExitDeathTest, WaitsForReturnWhenAsked) {
  std::string input = sysutil_test::test_dir() + "/input";
  sysutil_test::write_file(input, "\n");
  EXPECT_EXIT(
      {
        if (!freopen(input.c_str(), "r", stdin)) _exit(99);
        drop_child_folder();
        program_exit(5, 1);
      },
      testing::ExitedWithCode(5),
      HasSubstr("Program has exited with status (5)\n\n...Press return to continue...  "));
}

}  // namespace
