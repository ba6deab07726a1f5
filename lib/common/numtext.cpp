#include "common/numtext.h"

#include <cerrno>
#include <cstdlib>

#include "winsim/status.h"

uint64_t parse_u64(const char* text, char** end, int base) {
  // glibc's strtoull follows the same rules; only the errno number is ours.
  int saved = errno;
  errno = 0;
  unsigned long long v = strtoull(text, end, base);
  if (errno == ERANGE)
    errno = W_ERANGE;
  else
    errno = saved;
  return v;
}
