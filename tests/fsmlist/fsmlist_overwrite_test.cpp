// Writing the working list over a change another program made, as a user
// who was told of that change chose: the change told of is replaced, a later
// one never without a word.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fsmlist/fsmlist.h"
#include "winsim/paths.h"

namespace {

std::string list_host() {
  char p[1024];
  EXPECT_EQ(FsmListPath(p, sizeof p), 0);
  return winsim::host_path(p);
}

std::string text() {
  std::ifstream f(list_host(), std::ios::binary);
  if (!f) return "<none>";
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// What other programs do to the list.
enum class Other { Nothing, Adds, AddsMore, Removes };

void act(Other other) {
  switch (other) {
    case Other::Nothing: break;
    case Other::Adds: ASSERT_EQ(FsmListAddIfAbsent("fsA"), 0); break;
    case Other::AddsMore: ASSERT_EQ(FsmListAddIfAbsent("fsB"), 0); break;
    case Other::Removes: ASSERT_EQ(unlink(list_host().c_str()), 0); break;
  }
}

// How the change is found: by the editor's redisplay or by its save.
enum class Found { Refresh, Save };

}  // namespace

TEST(FsmListOverwrite, WritesOverTheChangeFoundAndOverNothingNewer) {
  const struct {
    const char* what;
    Other found;   // before the change is found
    Found how;
    Other later;   // while the user is asked
    const char* kept;  // the file after the first overwrite (6: nothing written)
  } cases[] = {
      {"a change, nothing more", Other::Adds, Found::Refresh, Other::Nothing, nullptr},
      {"a change found by a save", Other::Adds, Found::Save, Other::Nothing, nullptr},
      {"a change, then another", Other::Adds, Found::Refresh, Other::AddsMore,
       "fs1\r\nfsA\r\nfsB\r\n"},
      {"a change found by a save, then another", Other::Adds, Found::Save, Other::AddsMore,
       "fs1\r\nfsA\r\nfsB\r\n"},
      {"a change, then the file removed", Other::Adds, Found::Refresh, Other::Removes, "<none>"},
      {"the file removed, nothing more", Other::Removes, Found::Refresh, Other::Nothing, nullptr},
      {"the file removed, then made again", Other::Removes, Found::Refresh, Other::Adds,
       "fsA\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(list_host(), std::ios::binary | std::ios::trunc) << "fs1\r\n";
    FsmList* list = nullptr;
    ASSERT_EQ(FsmListOpen(&list, FSMLIST_OPEN_FLAGS), 0);
    FsmListItem item{};
    snprintf(item.name, sizeof item.name, "mine");
    ASSERT_EQ(FsmListPutEntry(list, -1, &item), 0);
    act(c.found);
    if (c.how == Found::Refresh)
      ASSERT_EQ(FsmListRefresh(list), FSMLIST_CHANGED);
    else
      ASSERT_EQ(FsmListSaveIfUnchanged(list), FSMLIST_CHANGED);
    act(c.later);
    const std::string before = text();
    if (!c.kept) {
      EXPECT_EQ(FsmListOverwrite(list), 0);
      EXPECT_EQ(text(), "fs1\r\nmine\r\n");
      EXPECT_EQ(FsmListModified(list), 0);
      EXPECT_EQ(FsmListRefresh(list), 0);  // its own write is no change
    } else {
      // The later change is not written over: the caller asks again.
      EXPECT_EQ(FsmListOverwrite(list), FSMLIST_CHANGED);
      EXPECT_EQ(text(), c.kept);
      EXPECT_EQ(text(), before);
      EXPECT_EQ(FsmListModified(list), 1);
      // Told of it in turn, the user may still write over it.
      EXPECT_EQ(FsmListOverwrite(list), 0);
      EXPECT_EQ(text(), "fs1\r\nmine\r\n");
    }
    FsmListClose(&list, 0);
  }
  // No temporary stays beside the list.
  const std::string folder = list_host().substr(0, list_host().rfind('/'));
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_NE(e.path().filename().string().rfind(".fsmlist~", 0), 0u) << e.path();
  unlink(list_host().c_str());
}
