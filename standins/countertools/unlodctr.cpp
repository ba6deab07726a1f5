// unlodctr stand-in: "unlodctr <driver>" removes "First Counter",
// "Last Counter", "First Help" and "Last Help" from the driver's Performance
// key. Exit codes: 0; 87 usage; 2 no such driver or Performance key; 1010
// (ERROR_BADKEY) when the driver has no counters registered.
#include <string>

#include "standins/countertools/perflib.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/services.h"
#include "winsim/status.h"

namespace {

DWORD run(int argc, char** argv) {
  if (argc != 2 || !winsim::service_name_valid(argv[1])) return ERROR_INVALID_PARAMETER;
  std::string perf_key =
      std::string(countertools::SERVICES_KEY) + "\\" + argv[1] + "\\Performance";
  HKEY perf = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, perf_key.c_str(), 0, KEY_ALL_ACCESS, &perf) != 0)
    return ERROR_FILE_NOT_FOUND;
  DWORD result = 0;
  if (countertools::read_dword(perf_key, "First Counter", 0) == 0) {
    result = ERROR_BADKEY;
  } else {
    winsim::RegTransaction txn;
    for (const char* v : {"First Counter", "Last Counter", "First Help", "Last Help"})
      RegDeleteValueA(perf, v);
    result = static_cast<DWORD>(txn.commit());
  }
  RegCloseKey(perf);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  DWORD code = 0;
  if (!countertools::apply_knobs("unlodctr", &code)) code = run(argc, argv);
  countertools::record_arguments("Unlodctr Arguments", argc, argv);
  winsim::process_exit(code);
}
