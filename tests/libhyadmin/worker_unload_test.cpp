// A program that starts the loaded library on a thread of its own and
// unloads it from another gets back everything the library took: a load
// and unload cycle leaves the process with no more descriptors than the
// cycle before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(WorkerUnload, EachLoadAndUnloadGivesBackTheDescriptorsItsThreadsUsed) {
  const std::string command =
      std::string("'") + HYADMIN_WORKER_UNLOAD_PATH + "' '" + HYADMIN_SO_PATH + "' 4";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<int> descriptors;
  char line[256];
  while (fgets(line, sizeof line, out)) {
    int cycle = 0, count = 0;
    if (sscanf(line, "cycle %d descriptors %d", &cycle, &count) == 2) descriptors.push_back(count);
  }
  const int status = pclose(out);
  ASSERT_EQ(status, 0) << "the loading program failed";
  ASSERT_EQ(descriptors.size(), 4u);
  // The first cycle may leave what a process keeps once (the runtime's
  // own); every later one must leave nothing more.
  EXPECT_EQ(descriptors[3], descriptors[1])
      << "descriptors after cycles 1, 2, 3: " << descriptors[1] << ", " << descriptors[2]
      << ", " << descriptors[3];
}

}  // namespace
