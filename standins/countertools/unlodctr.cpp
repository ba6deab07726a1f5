// unlodctr stand-in: "unlodctr <driver>" removes "First Counter",
// "Last Counter", "First Help" and "Last Help" from the driver's Performance
// key. Exit codes: 0; 87 usage or a name that is no driver's (nothing is
// touched, see perflib.h); 2 no such driver or Performance key; 1010
// (ERROR_BADKEY) when the driver has no counters registered. A failure says
// why on standard error.
#include <string>

#include "standins/countertools/perflib.h"
#include "winsim/cmdline.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/services.h"
#include "winsim/status.h"

namespace {

DWORD run(const std::string& driver) {
  std::string perf_key =
      std::string(countertools::SERVICES_KEY) + "\\" + driver + "\\Performance";
  // The test that counters are registered and their removal are one step:
  // of several removals at once, one removes them and the others find none.
  winsim::RegTransaction txn;
  HKEY perf = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, perf_key.c_str(), 0, KEY_ALL_ACCESS, &perf) != 0)
    return countertools::refused(ERROR_FILE_NOT_FOUND, "unlodctr: driver %s has no key %s",
                                 driver.c_str(), perf_key.c_str());
  DWORD result = 0;
  if (countertools::read_dword(perf_key, "First Counter", 0) == 0) {
    result = countertools::refused(ERROR_BADKEY, "unlodctr: driver %s has no counters registered",
                                   driver.c_str());
  } else {
    for (const char* v : {"First Counter", "Last Counter", "First Help", "Last Help"})
      RegDeleteValueA(perf, v);
    result = static_cast<DWORD>(txn.commit());
    if (result)
      countertools::refused(result, "unlodctr: cannot remove the counters of %s", driver.c_str());
  }
  RegCloseKey(perf);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const char kUsage[] = "usage: unlodctr <driver name>";
  const char* driver = countertools::one_argument("unlodctr", kUsage, "driver name", argc, argv);
  if (!winsim::service_name_valid(driver))
    countertools::refuse_command_line("unlodctr", kUsage,
                                      winsim::cmdline_shown(driver) + " is not a driver name");
  DWORD code = 0;
  if (!countertools::apply_knobs("unlodctr", &code)) code = run(driver);
  countertools::record_arguments("Unlodctr Arguments", argc, argv);
  winsim::process_exit(code);
}
