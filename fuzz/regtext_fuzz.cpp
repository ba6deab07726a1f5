// Fuzz target of the registry text that "winsim-reg load" reads: any text
// loads whole or changes nothing; a text that loads dumps to a text that
// loads again to the same dump. Every input runs inside a host-store
// transaction that is rolled back, so the registry stays empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_env.h"
#include "winsim/hoststore.h"
#include "winsim/regtext.h"

namespace {

std::string g_empty;

std::string dump_all() {
  std::string out;
  for (const char* root : {"HKLM", "HKU", "HKCU", "HKCR"})
    // A root that holds nothing yet is not found (2).
    if (LONG rc = winsim::regtext_dump(root, &out); rc != 0 && rc != 2) {
      fprintf(stderr, "dump of %s: %ld\n", root, long(rc));
      abort();
    }
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_env::make_private_root();
  g_empty = dump_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  winsim::HostTxn outer(true);
  if (!outer.ok()) abort();
  std::string first, why;
  bool loaded = false;
  {
    winsim::HostTxn step(true);
    loaded = winsim::regtext_load(text, &why) == 0;
    first = dump_all();
    if (!loaded && first != g_empty) fail("a text that did not load changed the registry", g_empty, first);
    step.rollback();
  }
  if (loaded) {
    winsim::HostTxn step(true);
    if (winsim::regtext_load(first, &why) != 0) fail(("a dump does not load: " + why).c_str(), first, "");
    std::string second = dump_all();
    if (second != first) fail("a dump loads to another registry", first, second);
    step.rollback();
  }
  outer.rollback();
  return 0;
}
