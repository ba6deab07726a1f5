// The FSM list model's statuses as a person reads them.
#include "fsmlist/fsmlist.h"
#include "winsim/errors.h"
#include "winsim/status.h"

const char* FsmListStatusText(int status) {
  switch (status) {
    case FSMLIST_CHANGED:
    case CFG_STATUS_CHANGED:
      return "The list was changed by another program";
    case FSMLIST_BAD_PRIORITY:
      return "Priority out of range";
    case FSMLIST_NO_MEMORY:
      return winsim::crt_strerror(W_ENOMEM);
    case FSMLIST_BAD_LINE:
      return "A line of the list is too long, has too many fields, or cannot be written";
    case ERROR_LOCK_VIOLATION:
      return "The list is locked by another program";
    case FILE_STATUS_EXISTS:
      return winsim::crt_strerror(W_EEXIST);
    default:
      // 0, 2 (no such file) and the file helpers' Windows errors.
      return winsim::crt_strerror(winsim::crt_errno_from_win32(status));
  }
}
