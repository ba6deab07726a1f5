// The shared library's load and unload handler (libhyadmin.so only; the
// programs that link the library statically start and stop it themselves).
//
// Loading starts the sockets layer: version 2.0 of the socket interface is
// required, and a process that cannot have it ends with exit code 1. On
// Linux the sockets need no start and the version is always 2.0, so the
// check can only pass; it is kept so the library's start has one place.
// Unloading releases the sockets and every connection the library still
// holds (HYAdmin_Teardown), and closes the trace log when a start of this
// copy opened it: each load has the common library's state to itself, so a
// log left open would be one descriptor more for every load and unload.
// Neither step waits for a peer.
#include <cstdio>
#include <cstdlib>

#include "common/base/tracelog.h"
#include "libhyadmin/hy_state.h"
#include "libhyadmin/hyadmin.h"

namespace {

// The socket interface's version as (major | minor << 8).
constexpr unsigned kSocketsVersion = 0x0002;

int sockets_start(unsigned* version) {
  *version = kSocketsVersion;
  return 0;
}

void sockets_release() {}

__attribute__((constructor)) void hyadmin_process_attach() {
  unsigned version = 0;
  if (sockets_start(&version) != 0) {
    fflush(stdout);
    exit(1);
  }
  if ((version & 0xFF) != 2 || (version >> 8) != 0) {
    sockets_release();
    fflush(stdout);
    exit(1);
  }
}

__attribute__((destructor)) void hyadmin_process_detach() {
  sockets_release();
  HYAdmin_Teardown();
  if (admin_lib_opened_log()) log_file_close();
}

}  // namespace
