// The scratch folder of a test binary when TERM, INT or HUP ends it: removed,
// and the process ended by that signal, with no sanitizer report from the
// handler (a sanitizer's report would end it otherwise).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/scratch.h"
#include "support/test_env.h"

namespace {

TEST(ScratchInterruption, SignalRemovesTheFolderAndEndsTheProcessByItself) {
  if (getenv("XRFS_KEEP_TEST_DIRS")) GTEST_SKIP() << "folders are kept";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // The death test's child runs this body again: the same path there.
    const std::string folder = xrfs_test::base_dir() + "/signal-" + std::to_string(sig);
    std::filesystem::create_directories(folder + "/inner");
    // A signal the binary was started with ignored (a job run in the
    // background, under nohup) stays ignored: the test starts from the default.
    EXPECT_EXIT(
        {
          signal(sig, SIG_DFL);
          xrfs_test::remove_on_interruption(folder);
          raise(sig);
        },
        testing::KilledBySignal(sig), "");
    EXPECT_FALSE(std::filesystem::exists(folder));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

}  // namespace
