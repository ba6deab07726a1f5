// A library whose unload handler calls the hook its loader set: loaded after
// libhyadmin.so, its handler runs after libhyadmin's at the process's exit.
extern "C" {
__attribute__((visibility("default"))) void (*exit_check_hook)() = nullptr;
}

namespace {
__attribute__((destructor)) void run_exit_check() {
  if (exit_check_hook) exit_check_hook();
}
}  // namespace
