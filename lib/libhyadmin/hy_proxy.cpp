// The proxy servers of an FSM, as arrays of the runtime's allocator that the
// caller gives back with HYAdmin_FSFreeProxyServers(V2).
//
// An FSM whose capability word (read when the slot was connected) lacks the
// proxy-list bit answers with an empty list and no request. The list is read
// under the slot's mutex into the protocol layer's node list, which is
// released before the call returns.
#include <cstdlib>
#include <cstring>

#include "common/proto/fsmreq.h"
#include "common/base/list.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace {

// Reads the list and copies it with fill into an array of Record. The count,
// or -1.
template <typename Record, typename Fill>
int proxy_servers(int handle, Record** list, Fill fill) {
  if (!list) return -1;
  *list = nullptr;
  if (admin_handle_type(handle) != TYPE_FSMCON) return -1;
  list_t nodes;
  list_init(&nodes);
  {
    AdminSlotGuard guard(handle, TYPE_FSMCON);
    if (!guard) return -1;
    if (!(guard.slot()->capabilities & FSM_CAP_PROXY_LIST)) return 0;
    uint64_t started = admin_now_us();
    if (FsmGetProxyServers(guard.socket(), &nodes) != 0) {
      admin_slot_after_failure(guard.slot(), started);
      return -1;
    }
  }
  int count = 0;
  for (list_node_t* n = nodes.first; n; n = n->next)
    if (n->object) ++count;
  if (count == 0) return 0;
  auto* array = static_cast<Record*>(calloc(size_t(count), sizeof(Record)));
  if (!array) {
    proxy_server_list_free(&nodes);
    return -1;
  }
  int i = 0;
  for (list_node_t* n = nodes.first; n && i < count; n = n->next)
    if (n->object) fill(static_cast<const fsm_proxy_server_t*>(n->object), &array[i++]);
  proxy_server_list_free(&nodes);
  *list = array;
  return count;
}

}  // namespace

extern "C" int HYAdmin_FSGetProxyServers(int handle, ProxyServer** list) {
  return proxy_servers(handle, list, admin_fill_proxy_server);
}

extern "C" int HYAdmin_FSGetProxyServersV2(int handle, ProxyServerV2** list) {
  return proxy_servers(handle, list, admin_fill_proxy_server_v2);
}

extern "C" void HYAdmin_FSFreeProxyServers(ProxyServer* list) { free(list); }

extern "C" void HYAdmin_FSFreeProxyServersV2(ProxyServerV2* list) { free(list); }
