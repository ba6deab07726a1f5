// Ending a console program, optionally after the user pressed return.
#include <cstdio>
#include <cstdlib>

#include "common/sysutil/sysutil.h"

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
  exit(status);
}
