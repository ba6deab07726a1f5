// The clients of an FSM, as an array of the runtime's allocator that the
// caller gives back with HYAdmin_FreeClientList.
//
// The slot's capability word picks the newer client request (22) or the
// older one (10). The protocol layer's records are released before the call
// returns; the slot's mutex is held for the list read alone.
#include <cstdlib>
#include <cstring>

#include "common/proto/fsmreq.h"
#include "common/base/log.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

extern "C" int HYAdmin_GetClientList(int handle, ClientInfo** list) {
  if (!list) return -1;
  *list = nullptr;
  fsm_client_t* records = nullptr;
  int count = 0;
  int code;
  char text[ADMIN_TEXT_SIZE] = "";
  {
    AdminSlotGuard guard(handle, TYPE_FSMCON);
    if (!guard) {
      code = WSAENOTCONN;
      win32_error_text(code, text, sizeof text);
    } else {
      uint64_t started = admin_now_us();
      code = FsmWho(guard.socket(), guard.slot()->capabilities, &records, &count, text,
                    sizeof text);
      if (code != 0) admin_slot_after_failure(guard.slot(), started);
    }
  }
  if (code != 0) {
    admin_trace("HYAdmin_GetClientList: %s\n", text);
    return code > 0 ? -code : code;
  }
  if (count == 0) {
    free(records);
    return 0;
  }
  auto* array = static_cast<ClientInfo*>(calloc(size_t(count), sizeof(ClientInfo)));
  if (!array) {
    free(records);
    admin_trace("HYAdmin_GetClientList out of memory.\n");
    return ADMIN_CLIENTS_NO_MEMORY;
  }
  for (int i = 0; i < count; ++i) admin_fill_client(&records[i], &array[i]);
  free(records);
  *list = array;
  return count;
}

extern "C" void HYAdmin_FreeClientList(ClientInfo* list) { free(list); }
