// RealAdminApi: one-line forwards to the administration library (its exports,
// and the few calls it offers the console beyond them).
#include "admin_api.h"

#include "libhyadmin/hy_state.h"

// Every method passes its arguments and result through unchanged. Buffer sizes are the caller's to
// meet.
int RealAdminApi::init() { return HYAdmin_Init(); }
int RealAdminApi::ns_connect(const char* host, char* reason) {
  return HYAdmin_NSConnect(host, reason);
}
int RealAdminApi::ns_disconnect(int handle) { return HYAdmin_NSDisconnect(handle); }
int RealAdminApi::ns_list_fsm(int handle, int ordinal, FsmEntry* out, char* reason) {
  return HYAdmin_NSListFsm(handle, ordinal, out, reason);
}
int RealAdminApi::ns_fsm_locate(int handle, const char* name, int which, FsmEntry* out,
                                char* reason) {
  // Goes to admin_ns_fsm_locate rather than the HYAdmin_ export, which is how the reason buffer
  // (256 bytes, may be null) gets filled.
  return admin_ns_fsm_locate(handle, name, which, out, reason);
}
int RealAdminApi::ns_fsm_locate_on_host(int handle, const char* name, const char* host,
                                        int which, FsmEntry* out, char* reason) {
  // This call has only the library's console helper behind it and no HYAdmin_ export.
  return admin_ns_fsm_locate_on_host(handle, name, host, which, out, reason);
}
int RealAdminApi::ns_get_disks(int handle, int first, int count, DiskInfo* out, int* got,
                               int* generation, char* reason) {
  return HYAdmin_NSGetDisks(handle, first, count, out, got, generation, reason);
}
int RealAdminApi::fsm_start(int handle, const char* name, const char* host, char* text) {
  // The start, activate and stop go to the library's admin_ helpers. Unlike the exports, these
  // report ADMIN_OUTCOME_UNKNOWN and, for activate, ADMIN_INTERNAL_ONLY.
  return admin_fsm_start(handle, name, host, text);
}
int RealAdminApi::fsm_activate(int handle, const char* name, const char* host, char* text) {
  return admin_fsm_activate(handle, name, host, text);
}
int RealAdminApi::fsm_stop(int handle, const char* name, unsigned how, char* text,
                           FsmEntry* target) {
  return admin_fsm_stop(handle, name, how, text, target);
}
// The handle is unused: the library connects from the entry alone.
int RealAdminApi::fsm_connect(int, const FsmEntry* entry, char* reason) {
  return admin_fsm_connect(entry, reason);
}
int RealAdminApi::fsm_disconnect(int handle) { return HYAdmin_FSMDisconnect(handle); }
// out receives the FSM's name; the console passes a buffer of ADMIN_TEXT_SIZE bytes.
int RealAdminApi::fsm_handle_to_name(int handle, char* out) {
  return HYAdmin_FSMHandle2Name(handle, out);
}
int RealAdminApi::fsm_hostname(int handle, char* out) { return HYAdmin_FSMHostname(handle, out); }
int RealAdminApi::fsm_stat(int handle, FsmStat* out) { return HYAdmin_FSMStat(handle, out); }
int RealAdminApi::stripe_group_stat(int handle, int index, StripeGroupInfo* out) {
  return HYAdmin_StripeGroupStat(handle, index, out);
}
int RealAdminApi::up_stripe_group(int handle, int index) {
  return HYAdmin_UpStripeGroup(handle, index);
}
int RealAdminApi::down_stripe_group(int handle, int index) {
  return HYAdmin_DownStripeGroup(handle, index);
}
int RealAdminApi::fsm_get_debug(int handle, uint32_t* mask) {
  return HYAdmin_FSMGetDebug(handle, mask);
}
int RealAdminApi::fsm_set_debug(int handle, const uint32_t* mask) {
  return HYAdmin_FSMSetDebug(handle, mask);
}
int RealAdminApi::qos_stat(int handle, int index, QosInfo* out) {
  return HYAdmin_QosStat(handle, index, out);
}
int RealAdminApi::get_brls_state(int handle) { return HYAdmin_GetBrlsState(handle); }
int RealAdminApi::get_quotas_state(int handle) { return HYAdmin_GetQuotasState(handle); }
int RealAdminApi::set_quotas_state(int handle, int on) {
  return HYAdmin_SetQuotasState(handle, on);
}
int RealAdminApi::get_user_quota(int handle, const char* name, QuotaInfo* out) {
  return HYAdmin_GetUserQuota(handle, name, out);
}
int RealAdminApi::get_group_quota(int handle, const char* name, QuotaInfo* out) {
  return HYAdmin_GetGroupQuota(handle, name, out);
}
int RealAdminApi::set_user_quota(int handle, const char* name, QuotaInfo* inout) {
  return HYAdmin_SetUserQuota(handle, name, inout);
}
int RealAdminApi::set_group_quota(int handle, const char* name, QuotaInfo* inout) {
  return HYAdmin_SetGroupQuota(handle, name, inout);
}

// The vector is cleared first, so any failure or empty answer leaves it empty.
int RealAdminApi::get_client_list(int handle, std::vector<ClientInfo>* list) {
  list->clear();
  ClientInfo* raw = nullptr;
  int n = HYAdmin_GetClientList(handle, &raw);
  // Entries are copied only for a positive count and a non-null array. For n = 3, raw[0] to raw[2]
  // are copied.
  if (n > 0 && raw) list->assign(raw, raw + n);
  // Called on every path, whatever n was, so the library's array is handed back here and never
  // leaves the adapter.
  HYAdmin_FreeClientList(raw);
  return n;
}

void RealAdminApi::failure_text(int handle, char* out) {
  // ADMIN_TEXT_SIZE is the limit given to the library, so out must hold that many bytes.
  admin_failure_text(handle, out, ADMIN_TEXT_SIZE);
}

char* RealAdminApi::host_from_ip(const uint8_t address[16], char* out) {
  // Returns the library's own pointer unchanged.
  return HYAdmin_GetHostFromIp(address, out);
}
int RealAdminApi::size_str(int64_t bytes, char* number, char* unit) {
  // number and unit receive the library's text. The result is the library's unchanged.
  return HYAdmin_SizeStr(bytes, number, unit);
}
