// The library's start under load: HYAdmin_Init, brand_load and requests
// from many threads at once, from a first start on. Run under
// ThreadSanitizer, every write of the start-up state (settings, hooks, the
// brand texts, the debug module, the trace log) is checked against the
// threads reading it.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base/settings.h"
#include "common/base/tracelog.h"
#include "common/startup/root.h"
#include "hy_env.h"
#include "libhyadmin/hy_state.h"

namespace hy_test {
namespace {

using StartRace = HyTest;

TEST_F(StartRace, InitBrandAndRequestsFromSixteenThreads) {
  // Back to a process that has not started the library yet.
  admin_reset_for_tests();
  brand_reset_for_tests();
  log_file_reset_for_tests();
  dbg_modules_reset_for_tests();
  lib_hooks.msg_hook = nullptr;
  lib_hooks.trace_hook = log_noop;
  lib_hooks.trace_hook_aux = log_noop;

  constexpr int kThreads = 16;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        if (HYAdmin_Init() != 0) ++failures;
        brand_load();
        if (strlen(BrandName) == 0 || strlen(BrandIcon) == 0) ++failures;
        char err[ADMIN_CONNECT_TEXT_SIZE] = "";
        const int h = HYAdmin_NSConnect("127.0.0.1", err);
        if (h < 0) {
          ++failures;
          continue;
        }
        ServiceEntry s;
        if (HYAdmin_NSListService(h, 0, &s, nullptr) != ADMIN_END_OF_LIST) ++failures;
        if (HYAdmin_NSDisconnect(h) != 0) ++failures;
      }
    });
  go = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(admin_lib_initialised(), 1);
  EXPECT_STREQ(BrandName, "Halcyra");
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1) << "every connect had its disconnect";
  // The start's hooks are in place once, whoever installed them.
  EXPECT_EQ(lib_hooks.msg_hook, &log_msg_to_file);
  EXPECT_EQ(lib_hooks.trace_hook, &log_to_file);
  EXPECT_TRUE(dbg_module_registered(3));
}

}  // namespace
}  // namespace hy_test
