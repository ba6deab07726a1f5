// Files the restore journal did not make, under names of its own kind, in
// its folder: a start judges them and keeps them aside, and goes on with
// its own files. A name as long as the folder allows must not stop it.
#include <filesystem>
#include <string>

#include "tests/metadata/restorejournal/rj_lives_fixture.h"

namespace {

using rjl::RjLives;

TEST_F(RjLives, AStrayFileWithALongNameDoesNotSwitchTheRestoreJournalOff) {
  const std::string temp_like = std::string(".restore_journal-") + rjw::kFsName + ".tmp." +
                                std::string(19, '0') + "1.";
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"temporary-like name of 255 bytes", temp_like + std::string(255 - temp_like.size(), 'x')},
      {"temporary-like name of 210 bytes", temp_like + std::string(210 - temp_like.size(), 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = world("odd");
    life(w, {"--seed", "1", "--commits", "3", "--roll", "0", "--tail", "100", "--end", "stop"});
    FILE* f = fopen((rjw::rj_dir(w) + "/" + c.name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a restore journal\n", f);
    fclose(f);
    // Two lives: the stray must not cost either its restore journal.
    for (int i = 0; i < 2; ++i)
      life(w, {"--seed", num(2 + uint64_t(i)), "--commits", "3", "--roll", "0", "--tail", "100", "--end", "stop"});
    const std::vector<uint8_t> logb = rjw::read_all(rjw::log_path(w));
    const std::string log(logb.begin(), logb.end());
    EXPECT_EQ(log.find("Restore Journal Disabled"), std::string::npos) << log;
    EXPECT_TRUE(rjl::missing_transactions(w).empty());
  }
}

}  // namespace
