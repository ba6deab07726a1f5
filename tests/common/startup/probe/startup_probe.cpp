// Start-up probe: runs one start of the common library and prints the
// settings and hooks it left, one "name=value" per line.
//
//   startup_probe full <name> | nosyslog <name> | light
//                 [--wsa-fail] [--wsa-version=<major>.<minor>] [--log=<text>]
//                 [--boxes]
//
// --log sends the text through the syslog hook at level 6 after the start.
// --boxes installs a message-box sink that stands for a window program's:
// each box is printed on standard output as "box: <caption>|<text>|<type>"
// (type in hexadecimal, texts with "\n" for a line break).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "winsim/msgbox.h"
#include "winsim/status.h"

namespace {

class WindowBoxes : public winsim::MessageBoxSink {
 public:
  int show(HWND, const char* caption, const char* text, UINT type) override {
    std::string t = text;
    for (size_t i; (i = t.find('\n')) != std::string::npos;) t.replace(i, 1, "\\n");
    printf("box: %s|%s|0x%x\n", caption, t.c_str(), type);
    fflush(stdout);
    return IDOK;
  }
};

WindowBoxes g_window_boxes;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: startup_probe full|nosyslog|light [name] [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  const char* name = argc > 2 && argv[2][0] != '-' ? argv[2] : "probe";
  const char* log_text = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--wsa-fail") == 0) {
      libinit_wsa_for_tests(WSASYSNOTREADY, 0x0002);
    } else if (strncmp(argv[i], "--wsa-version=", 14) == 0) {
      unsigned major = 0, minor = 0;
      sscanf(argv[i] + 14, "%u.%u", &major, &minor);
      libinit_wsa_for_tests(0, static_cast<uint16_t>((major & 0xff) | ((minor & 0xff) << 8)));
    } else if (strncmp(argv[i], "--log=", 6) == 0) {
      log_text = argv[i] + 6;
    } else if (strcmp(argv[i], "--boxes") == 0) {
      winsim::set_message_box_sink(&g_window_boxes);
    }
  }

  int rc;
  if (mode == "full")
    rc = libutil_init(name);
  else if (mode == "nosyslog")
    rc = libutil_init_nosyslog(name);
  else if (mode == "light")
    rc = libutil_init_light();
  else
    return 2;

  const lib_settings_t& s = lib_settings;
  const char* appliance_type = s.appliance_type;
  printf("rc=%d\n", rc);
  printf("program_name=%s\n", s.program_name ? s.program_name : "(null)");
  printf("fs_name=%s\n", s.fs_name);
  printf("force_perfect_fit=%d\n", s.force_perfect_fit.load());
  printf("auth_enabled=%d\n", s.auth_enabled.load());
  printf("journal_debug=%d\n", s.journal_debug.load());
  printf("no_multiple_paths=%d\n", s.no_multiple_paths.load());
  printf("privileged=%d\n", s.privileged.load());
  printf("appliance_type=%s\n", appliance_type ? appliance_type : "(null)");
  printf("appliance_model1=%d\n", s.appliance_model1.load());
  printf("appliance=%d\n", s.appliance.load());
  printf("thread_stack_size=%u\n", s.thread_stack_size.load());
  printf("syslog_hook=%s\n", lib_hooks.syslog_hook == syslog_preinit ? "preinit" : "library");
  printf("alloc_hook=%s\n", lib_hooks.alloc_hook == alloc_aligned ? "alloc_aligned" : "other");
  printf("free_hook=%s\n", lib_hooks.free_hook == alloc_free ? "alloc_free" : "other");
  printf("thread_policy=%d\n", thread_priority_table.policy.load());
  printf("priority_bounds=%d,%d\n", thread_priority_lowest.load(), thread_priority_highest.load());
  fflush(stdout);
  if (log_text) lib_hooks.syslog_hook(SYSLOG_INFO, "%s", log_text);
  return 0;
}
