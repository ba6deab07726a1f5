// A numbered file that a dead start left, cut inside its last record (a
// power cut after bytes that were never synced, or damage to what was): the
// next start tells them apart as far as they can be, without any record of
// the synced length, and never cuts anything silently. When the metadata
// journal still holds the cut transaction (its tail had not passed it), the
// rest is cut off and said, and the replay brings the transaction whole;
// when the journal let go of it (it was synced), the start cannot tell
// damage from a tail and says so, keeping the file.
#include <filesystem>

#include "tests/metadata/restorejournal/rj_lives_fixture.h"

namespace {

using rjl::RjLives;

TEST_F(RjLives, ATornTailIsToldFromDamageToWhatWasSynced) {
  const struct {
    const char* what;
    rjl::Args life;
    bool kept;  // the file is kept as damaged (else cut), in a line that says why
  } cases[] = {
      {"the journal holds the cut transaction",
       {"--seed", "3", "--commits", "5", "--tail", "0", "--roll", "0", "--end", "threads"}, false},
      {"the journal let go of it",
       {"--seed", "3", "--commits", "5", "--tail", "100", "--tail-all", "1", "--roll", "0", "--end", "threads"}, true},
  };
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = world("base");
    life(base, c.life);
    std::string file;
    for (const std::string& p : rjl::open_files(base))
      if (p.find("/restore_journal-") != std::string::npos) file = p.substr(base.size());
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> bytes = rjw::read_all(base + file);
    const size_t last = rjl::last_item(bytes);
    ASSERT_GT(last, 0u);
    for (size_t at = last + 1; at < bytes.size(); at += 97) {
      const std::string w = copy(base, "cut");
      cut(w + file, at);
      const std::string where = std::string(c.what) + ", cut at byte " + num(at) + ": ";
      note(&failures, where, finish(w, c.kept, rjl::touched(bytes, at, bytes.size())));
      bool kept = false;
      for (const auto& e : std::filesystem::directory_iterator(rjw::rj_dir(w)))
        kept |= e.path().filename().string().find(".damaged.") != std::string::npos;
      const std::vector<uint8_t> logb = rjw::read_all(rjw::log_path(w));
      const std::string log(logb.begin(), logb.end());
      const bool told = log.find(c.kept ? "cannot be told from a tail" : "a tail never synced, or damage") !=
                        std::string::npos;
      if (kept != c.kept || !told)
        note(&failures, where, c.kept ? "the cut is not kept and said" : "the cut is kept, or not said");
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
