// Ending a console program, optionally after the user pressed return.
#include <cstdio>
#include <cstdlib>

#include "common/sysutil/sysutil.h"
#include "winsim/process.h"

void wait_for_return() {
  fflush(stdout);
  fputs("\n...Press return to continue...  ", stderr);
  fflush(stderr);
  (void)getchar();
}

void program_exit(int status, int wait) {
  if (status != 0) fprintf(stderr, "Program has exited with status (%d)\n", status);
  fflush(stdout);
  fflush(stderr);
  if (wait) wait_for_return();
  // The whole status to a winsim parent; a shell never reads a failure as 0.
  winsim::process_exit(static_cast<DWORD>(status));
}
