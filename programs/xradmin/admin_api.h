// The console's view of the administration library: every HYAdmin_ call the
// console makes goes through an AdminApi, so the program forwards to the
// linked library (RealAdminApi) and tests substitute a fake that keeps the
// name servers and FSMs in memory.
//
// Calls keep the library's arguments, results and buffer sizes (128-byte
// reason buffers for the connects, 256 for the other texts). The client list
// is handed back as a vector the caller owns, so no library allocation
// leaves the adapter. A few calls reach what the library offers the console
// beyond its exports: an activation that tells a refusal apart, a locate on
// one host, the reason of a failed locate and why requests on a handle fail.
// The console calls from its GUI thread only; implementations need no lock
// of their own (the library serialises its connections).
#pragma once

#include <cstdint>
#include <vector>

#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hyadmin.h"

class AdminApi {
 public:
  virtual ~AdminApi() = default;

  virtual int init() = 0;
  virtual int ns_connect(const char* host, char* reason) = 0;
  virtual int ns_disconnect(int handle) = 0;
  virtual int ns_list_fsm(int handle, int ordinal, FsmEntry* out, char* reason) = 0;
  // HYAdmin_NSFsmLocate; reason (256 bytes, may be null) gets the reason of
  // a failure.
  virtual int ns_fsm_locate(int handle, const char* name, int which, FsmEntry* out,
                            char* reason = nullptr) = 0;
  // The FSM of name that runs on host (which: ADMIN_LOCATE_ANY, _ACTIVE or
  // a priority): 0 found, 2 not listed there, -1 with reason (256 bytes).
  virtual int ns_fsm_locate_on_host(int handle, const char* name, const char* host, int which,
                                    FsmEntry* out, char* reason) = 0;
  virtual int ns_get_disks(int handle, int first, int count, DiskInfo* out, int* got,
                           int* generation, char* reason) = 0;

  virtual int fsm_start(int handle, const char* name, const char* host, char* text) = 0;
  // HYAdmin_FSMActivate, but an activation the name server refuses
  // ("Internal use only") is ADMIN_INTERNAL_ONLY, not 0.
  virtual int fsm_activate(int handle, const char* name, const char* host, char* text) = 0;
  // The start, activation and stop answer ADMIN_OUTCOME_UNKNOWN when the
  // request went out and its answer was lost. The stop's *target gets the
  // entry the stop was sent to (zeroed when none was).
  virtual int fsm_stop(int handle, const char* name, unsigned how, char* text,
                       FsmEntry* target) = 0;

  // HYAdmin_FSMConnect; reason (128 bytes) gets the reason of a failure.
  virtual int fsm_connect(int handle, const FsmEntry* entry, char* reason) = 0;
  virtual int fsm_disconnect(int handle) = 0;
  virtual int fsm_handle_to_name(int handle, char* out) = 0;
  virtual int fsm_hostname(int handle, char* out) = 0;
  virtual int fsm_stat(int handle, FsmStat* out) = 0;
  virtual int stripe_group_stat(int handle, int index, StripeGroupInfo* out) = 0;
  virtual int up_stripe_group(int handle, int index) = 0;
  virtual int down_stripe_group(int handle, int index) = 0;
  virtual int fsm_get_debug(int handle, uint32_t* mask) = 0;
  virtual int fsm_set_debug(int handle, const uint32_t* mask) = 0;
  virtual int qos_stat(int handle, int index, QosInfo* out) = 0;
  virtual int get_brls_state(int handle) = 0;
  virtual int get_quotas_state(int handle) = 0;
  virtual int set_quotas_state(int handle, int on) = 0;
  virtual int get_user_quota(int handle, const char* name, QuotaInfo* out) = 0;
  virtual int get_group_quota(int handle, const char* name, QuotaInfo* out) = 0;
  virtual int set_user_quota(int handle, const char* name, QuotaInfo* inout) = 0;
  virtual int set_group_quota(int handle, const char* name, QuotaInfo* inout) = 0;
  // The FSM's clients: their number (list filled), or a negative result.
  virtual int get_client_list(int handle, std::vector<ClientInfo>* list) = 0;
  // Why requests on handle fail ("not connected", the connection lost, or
  // the last request's refusal), into out (256 bytes).
  virtual void failure_text(int handle, char* out) = 0;

  // Pure text helpers of the library (no peer involved).
  virtual char* host_from_ip(const uint8_t address[16], char* out) = 0;
  virtual int size_str(int64_t bytes, char* number, char* unit) = 0;
};

// Forwards every call to the linked administration library.
class RealAdminApi : public AdminApi {
 public:
  int init() override;
  int ns_connect(const char* host, char* reason) override;
  int ns_disconnect(int handle) override;
  int ns_list_fsm(int handle, int ordinal, FsmEntry* out, char* reason) override;
  int ns_fsm_locate(int handle, const char* name, int which, FsmEntry* out,
                    char* reason = nullptr) override;
  int ns_fsm_locate_on_host(int handle, const char* name, const char* host, int which,
                            FsmEntry* out, char* reason) override;
  int ns_get_disks(int handle, int first, int count, DiskInfo* out, int* got, int* generation,
                   char* reason) override;
  int fsm_start(int handle, const char* name, const char* host, char* text) override;
  int fsm_activate(int handle, const char* name, const char* host, char* text) override;
  int fsm_stop(int handle, const char* name, unsigned how, char* text,
               FsmEntry* target) override;
  int fsm_connect(int handle, const FsmEntry* entry, char* reason) override;
  int fsm_disconnect(int handle) override;
  int fsm_handle_to_name(int handle, char* out) override;
  int fsm_hostname(int handle, char* out) override;
  int fsm_stat(int handle, FsmStat* out) override;
  int stripe_group_stat(int handle, int index, StripeGroupInfo* out) override;
  int up_stripe_group(int handle, int index) override;
  int down_stripe_group(int handle, int index) override;
  int fsm_get_debug(int handle, uint32_t* mask) override;
  int fsm_set_debug(int handle, const uint32_t* mask) override;
  int qos_stat(int handle, int index, QosInfo* out) override;
  int get_brls_state(int handle) override;
  int get_quotas_state(int handle) override;
  int set_quotas_state(int handle, int on) override;
  int get_user_quota(int handle, const char* name, QuotaInfo* out) override;
  int get_group_quota(int handle, const char* name, QuotaInfo* out) override;
  int set_user_quota(int handle, const char* name, QuotaInfo* inout) override;
  int set_group_quota(int handle, const char* name, QuotaInfo* inout) override;
  int get_client_list(int handle, std::vector<ClientInfo>* list) override;
  void failure_text(int handle, char* out) override;
  char* host_from_ip(const uint8_t address[16], char* out) override;
  int size_str(int64_t bytes, char* number, char* unit) override;
};
