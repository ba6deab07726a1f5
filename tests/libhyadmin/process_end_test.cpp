// How a program that loads the library ends: with exit() while the library
// is still loaded, and with a fork made while another of its threads
// unloads the library. Each case runs in a program of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ProcessEndTest, ProgramsThatLoadTheLibraryEndCleanly) {
  ASSERT_NE(getenv("XRFSROOT"), nullptr);
  struct Case {
    const char* mode;
    const char* what;
  } cases[] = {
      {"exit", "exit() with the library loaded writes into no freed block"},
      {"fork-unload", "a fork while another thread unloads the library goes through"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string command = std::string(HYADMIN_PROCESS_END_PATH) + " " HYADMIN_SO_PATH
                                " " HYADMIN_EXIT_CHECK_PATH " " + c.mode + " 2>&1";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
