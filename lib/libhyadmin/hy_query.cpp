// FSM queries and settings on an FSM handle: status, stripe groups and their
// affinities, stripe groups up and down, the debug mask, quality of service,
// the byte-range-lock state and the FSM's disks.
//
// Each operation holds the slot's mutex for its requests (the stripe-group
// operations across their status and stripe-group requests) and checks the
// slot's kind under it. Records are filled in the caller's storage; the
// affinity array comes from the runtime's allocator and the caller frees it.
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

namespace {

// Most affinity keys one reply can carry (4096 bytes, keys from P+8).
constexpr uint32_t kMaxAffinityKeys = (FSM_ADMIN_BUFFER - 24 - 8) / 8;

// Runs request on the slot's socket under its mutex: its result, or -1 when
// the handle names no connected FSM slot. A failed request is checked for a
// broken stream, and its status code (*code when given) kept as the slot's
// last failure.
template <typename Request>
int on_fsm(int handle, Request&& request, const int* code = nullptr) {
  AdminSlotGuard guard(handle, TYPE_FSMCON);
  if (!guard) return -1;
  uint64_t started = admin_now_us();
  int rc = request(guard.socket());
  if (rc != 0) admin_slot_after_failure(guard.slot(), started, code ? *code : 0);
  return rc;
}

// The FSM status and one stripe group's status, both under the caller's
// guard. 0 or -1.
int sg_status(AdminSlotGuard& guard, int group, fsm_stat_t* stat, fsm_sg_stat_t* sg) {
  int code = 0;
  uint64_t started = admin_now_us();
  if (FsmGetStat(guard.socket(), stat, &code) != 0 ||
      FsmSgStat(guard.socket(), group, sg, stat, &code) != 0) {
    admin_slot_after_failure(guard.slot(), started, code);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int HYAdmin_FSMStat(int handle, FsmStat* out) {
  if (!out) return -1;
  fsm_stat_t stat{};
  int code = 0;
  if (on_fsm(handle, [&](int s) { return FsmGetStat(s, &stat, &code); }, &code) != 0) return -1;
  admin_fill_fsm_stat(&stat, out);
  return 0;
}

extern "C" int HYAdmin_StripeGroupStat(int handle, int group, StripeGroupInfo* out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  AdminSlotGuard guard(handle, TYPE_FSMCON);
  if (!guard) return -1;
  fsm_stat_t stat{};
  fsm_sg_stat_t sg{};
  if (sg_status(guard, group, &stat, &sg) != 0) return -1;
  admin_fill_sg_info(&sg, group, out);
  return 0;
}

extern "C" int HYAdmin_StripeGroupAffinities(int handle, int group, AffinityKey** keys,
                                             int* count) {
  if (!keys || !count) return -1;
  *keys = nullptr;
  *count = 0;
  if (admin_handle_type(handle) != TYPE_FSMCON) return -1;
  StripeGroupInfo info;
  if (HYAdmin_StripeGroupStat(handle, group, &info) != 0) return -1;
  uint32_t n = info.affinity_key_count;
  if (n == 0) return 0;
  if (n > kMaxAffinityKeys) return -1;  // more than any reply can carry
  // One place more than announced, so a list that grew since the status
  // request shows as a count that does not match.
  auto* array = static_cast<AffinityKey*>(calloc(n + 1, sizeof(AffinityKey)));
  if (!array) return -1;
  int code = 0;
  int got = -1;
  on_fsm(handle, [&](int s) {
    got = FsmSgAffinities(s, group, reinterpret_cast<uint8_t(*)[8]>(array->key), int(n + 1),
                          &code);
    return got < 0 ? -1 : 0;
  }, &code);
  if (got != int(n)) {
    free(array);
    return -1;
  }
  *keys = array;
  *count = int(n);
  return 0;
}

extern "C" int HYAdmin_UpStripeGroup(int handle, int group) {
  AdminSlotGuard guard(handle, TYPE_FSMCON);
  if (!guard) return -1;
  fsm_stat_t stat{};
  int code = 0;
  uint64_t started = admin_now_us();
  if (FsmGetStat(guard.socket(), &stat, &code) != 0) {
    admin_slot_after_failure(guard.slot(), started, code);
    return -1;
  }
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  fsm_sg_stat_t sg{};
  started = admin_now_us();
  if (FsmSgStat(guard.socket(), group, &sg, &stat, &code) != 0) {
    admin_slot_after_failure(guard.slot(), started, code);
    return -1;
  }
  if (sg.status & FSM_SG_UP) return ADMIN_ALREADY;
  started = admin_now_us();
  if (FsmSgUpDown(guard.socket(), group, 1, sg.flags, sg.method, &code) != 0) {
    admin_slot_after_failure(guard.slot(), started, code);
    return -1;
  }
  return 0;
}

extern "C" int HYAdmin_DownStripeGroup(int handle, int group) {
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  AdminSlotGuard guard(handle, TYPE_FSMCON);
  if (!guard) return -1;
  fsm_stat_t stat{};
  fsm_sg_stat_t sg{};
  if (sg_status(guard, group, &stat, &sg) != 0) return -1;
  if (sg.status & FSM_SG_DOWN) return ADMIN_ALREADY;
  int code = 0;
  uint64_t started = admin_now_us();
  if (FsmSgUpDown(guard.socket(), group, 2, sg.flags, sg.method, &code) != 0) {
    admin_slot_after_failure(guard.slot(), started, code);
    return -1;
  }
  return 0;
}

extern "C" int HYAdmin_FSMGetDebug(int handle, uint32_t* mask) {
  if (!mask) return -1;
  uint32_t flags = 0;
  int code = 0;
  if (on_fsm(handle, [&](int s) { return FsmDebug(s, 0, 0, &flags, nullptr, 0, &code); }, &code) != 0)
    return -1;
  *mask = flags;
  return 0;
}

extern "C" int HYAdmin_FSMSetDebug(int handle, const uint32_t* mask) {
  if (!mask) return -1;
  uint32_t flags = 0;
  int code = 0;
  // The FSM echoes the mask it now has; a different echo fails (code 40).
  return on_fsm(handle, [&](int s) { return FsmDebug(s, 1, *mask, &flags, nullptr, 0, &code); }, &code) ==
                 0
             ? 0
             : -1;
}

extern "C" int HYAdmin_MultiPathMethod(int a, int b, int c) {
  if (a < 0 || b < 0 || c < 0) return -1;
  return admin_lib_privileged() ? -1 : ADMIN_NOT_PRIVILEGED;
}

extern "C" int HYAdmin_QosStat(int handle, int group, QosInfo* out) {
  if (!out) return -1;
  fsm_qos_t qos{};
  int code = 0;
  if (on_fsm(handle, [&](int s) { return FsmQosStat(s, group, &qos, &code); }, &code) != 0) return -1;
  admin_fill_qos(&qos, out);
  return 0;
}

extern "C" int HYAdmin_GetBrlsState(int handle) {
  uint32_t state = 0;
  int code = 0;
  if (on_fsm(handle, [&](int s) { return FsmBrlsState(s, 0, 0, &state, &code); }, &code) != 0) return -1;
  return state == 1 ? 1 : 0;
}

extern "C" int HYAdmin_GetFSMDiskList(int handle, int index, FsmDiskInfo* out) {
  if (!out) return -1;
  fsm_disk_t disk{};
  int code = 0;
  // 2 is the FSM's own answer that it has no disk at index (the end of its
  // table); any other failure (the exchange failed, the FSM refused with
  // another error) is -1, so a walk over the disks never takes it for the
  // end of the list.
  if (on_fsm(handle, [&](int s) { return FsmGetDisk(s, index, &disk, &code); }, &code) != 0)
    return code == FSM_END_OF_TABLE ? ADMIN_NOT_FOUND : -1;
  admin_fill_fsm_disk(&disk, out);
  return 0;
}

// Requests 14 and 28 are sent with the transport's time-out: their
// protocol-layer forms wait without limit, which would hold the slot's mutex
// (and every connect or disconnect waiting for it) for as long as the FSM
// stays silent.
int admin_fsm_request14(int handle) {
  if (admin_handle_type(handle) != TYPE_FSMCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  int code = 0;
  int rc = on_fsm(handle, [&](int s) {
    auto* b = static_cast<uint8_t*>(XR_ALLOC_AT("fsmpm", FSM_ADMIN_BUFFER));
    if (!b) {
      code = W_ENOMEM;
      return -1;
    }
    memset(b, 0, FSM_ADMIN_BUFFER);
    fsm_put_be32(b, FSM_MSG_HDR_SIZE, 2);
    int r = admin_fsm_timed_request(s, b, FSM_ADMIN_Q14, FSM_MSG_HDR_SIZE + 8, 8, &code);
    xr_free(b, "fsmpm", __LINE__);
    return r;
  }, &code);
  if (rc == -1 && code == 0) return -1;  // the slot went away
  return rc != 0 ? code : 0;
}

int admin_fsm_request28(int handle) {
  if (admin_handle_type(handle) != TYPE_FSMCON) return -1;
  return on_fsm(handle, [&](int s) {
    auto* b = static_cast<uint8_t*>(XR_ALLOC_AT("fsmpm", FSM_ADMIN_BUFFER));
    if (!b) return -1;
    memset(b, 0, FSM_ADMIN_BUFFER);
    int code = 0;
    int r = admin_fsm_timed_request(s, b, FSM_ADMIN_Q28, FSM_MSG_HDR_SIZE, 0, &code);
    xr_free(b, "fsmpm", __LINE__);
    return r;
  });
}
