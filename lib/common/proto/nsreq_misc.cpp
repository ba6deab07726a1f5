// The other name-server requests: ping, address to name, name to id, the
// one-word query and status, host ids, events and the file-system list; see
// nsreq.h.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/proto/nsreq.h"
#include "common/proto/nsreq_impl.h"
#include "common/proto/pmap.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "winsim/status.h"

namespace {

// The host-id list sits at byte 1024 of the host-id reply, and the assert makes its 162 bytes end
// exactly where that reply ends. Its first byte is the count, then one more byte, then HOST_ID_MAX
// texts of HOST_ID_TEXT bytes each.
constexpr size_t kHostIdsOffset = 1024;
constexpr size_t kHostIdsSize = 162;
static_assert(kHostIdsOffset + kHostIdsSize == size_t(PM_HOST_IDS_REPLY_SIZE));

// Event record offsets (payload of 31).
constexpr size_t kEventText = 312, kEventTextSize = 512;
// The name field follows the text directly: 312 + 512 = 824.
constexpr size_t kEventName = 824, kEventNameSize = 64;
// The fields are packed end to end: 824 + 64 = 888 for the seconds, then 892 for the microseconds
// and 896 for a 16-bit word that the sender always sets to 1.
constexpr size_t kEventSeconds = 888, kEventMicros = 892, kEventOne = 896;

// File-system list reply offsets (39).
constexpr size_t kFsTotal = 312, kFsGeneration = 320, kFsState = 324, kFsEntries = 328;
// Entry i starts at 328 + 80 * i, and its 64-bit value sits 64 bytes in. For example, entry 2
// starts at 488 and its value at 552. The assert guarantees that NS_FS_LIST_MAX entries fit inside
// one record.
constexpr size_t kFsEntrySize = 80, kFsEntryValue = 64;
static_assert(kFsEntries + NS_FS_LIST_MAX * kFsEntrySize <= size_t(PM_MSG_SIZE));

// Every field a request does not set goes out as zero, because the whole record is cleared before
// the command is stored.
void init_msg(pm_msg_t* msg, uint16_t command) {
  memset(msg, 0, sizeof *msg);
  msg->command = command;
}

// Payload helpers: record offsets into msg->payload.
void put_payload_be16(pm_msg_t* msg, size_t off, uint16_t v) {
  // Callers pass record offsets. Subtracting PM_OFF_PAYLOAD turns them into payload indexes, so
  // every offset given must be at least PM_OFF_PAYLOAD.
  fsm_put_be16(msg->payload, off - PM_OFF_PAYLOAD, v);
}
void put_payload_be32(pm_msg_t* msg, size_t off, uint32_t v) {
  fsm_put_be32(msg->payload, off - PM_OFF_PAYLOAD, v);
}
uint32_t payload_be32(const pm_msg_t* msg, size_t off) {
  return fsm_get_be32(msg->payload, off - PM_OFF_PAYLOAD);
}
uint16_t payload_be16(const pm_msg_t* msg, size_t off) {
  return fsm_get_be16(msg->payload, off - PM_OFF_PAYLOAD);
}
uint64_t payload_be64(const pm_msg_t* msg, size_t off) {
  return fsm_get_be64(msg->payload, off - PM_OFF_PAYLOAD);
}
// A text of at most size - 1 characters into the payload, zero-padded.
void put_payload_text(pm_msg_t* msg, size_t off, size_t size, const char* text) {
  uint8_t* p = msg->payload + (off - PM_OFF_PAYLOAD);
  // The whole field is zeroed and at most size - 1 bytes are copied, so the field always ends in a
  // terminator. A 600-character text in the 512-byte field keeps 511 characters. A null text
  // leaves the field empty.
  memset(p, 0, size);
  if (text) memcpy(p, text, strnlen(text, size - 1));
}

// The event sink's report of its own failure.
void event_failure(const char* text) {
  // A warning goes through the installed message hook when there is one; otherwise it goes to
  // stderr.
  if (lib_hooks.msg_hook)
    lib_hooks.msg_hook(MSG_WARNING, text);
  else
    fputs(text, stderr);
}

}  // namespace

int FsmPing(int socket, char* err, int err_size) {
  // The ping is built as a raw zeroed record holding only the command, and the request and the
  // reply are both PM_MSG_SIZE bytes in the same buffer.
  auto* wire = static_cast<uint8_t*>(XR_ALLOC(PM_MSG_SIZE));
  if (!wire) {
    ns_text(err, err_size, "FSM ping - out of memory.");
    return W_ENOMEM;
  }
  memset(wire, 0, PM_MSG_SIZE);
  fsm_put_be16(wire, PM_OFF_COMMAND, PM_MSG_PING);
  int code = 0;
  int rc = FsmRequest(socket, wire, PM_MSG_SIZE, PM_MSG_SIZE, &code, 1);
  XR_FREE(wire);
  // A name server that does not know the ping still answered: it is alive.
  if (rc == 0 || code == FSM_MSG_UNSUPPORTED) return 0;
  // A failure that carries no code is reported as W_EINVAL, so a failed ping never returns 0.
  if (code == 0) code = W_EINVAL;
  char text[256];
  ns_runtime_text(code, text, sizeof text);
  ns_text(err, err_size, "FSM ping returned error (%d): %s", code, text);
  return code;
}

int FsmAddrToName(int socket, const peer_addr_t* address, char* name, int size, char* err,
                  int err_size) {
  pm_msg_t msg;
  init_msg(&msg, PM_MSG_ADDR_TO_NAME);
  // With no address given, the field stays zero from init_msg.
  if (address) msg.address = *address;
  if (ns_request_text(socket, &msg, err, err_size) != 0) return -1;
  ns_clear(err, err_size);
  // A nonzero status empties the caller's name and returns 1, with err already emptied.
  if (msg.status != 0) {
    ns_clear(name, size);
    return 1;
  }
  // The reply's name field holds up to PM_NAME_SIZE - 1 characters: a name
  // that long is copied whole into a buffer that holds it (cut, it would
  // name another host).
  ns_copy_text(name, size < PM_NAME_SIZE ? size : PM_NAME_SIZE, msg.name);
  return 0;
}

int FsmNameToId(int socket, const char* name, uint64_t* id, uint32_t* word, char* err,
                int err_size) {
  pm_msg_t msg;
  init_msg(&msg, PM_MSG_NAME_TO_ID);
  // The name must end within PM_NAME_SIZE bytes, at most PM_NAME_SIZE - 1 characters, so the
  // zeroed field keeps its terminator. A null or longer name gets the W_EINVAL text.
  if (!name || strnlen(name, PM_NAME_SIZE) >= size_t(PM_NAME_SIZE)) {
    win32_error_text(W_EINVAL, err, err_size);
    return -1;
  }
  memcpy(msg.name, name, strlen(name));
  if (ns_request_text(socket, &msg, err, err_size) != 0) return -1;
  ns_clear(err, err_size);
  // A nonzero status is returned as it stands, and the outputs are left untouched.
  if (msg.status != 0) return msg.status;
  // On success the reply carries a 64-bit id at record offset 312 and a 32-bit word at 320.
  if (id) *id = payload_be64(&msg, 312);
  if (word) *word = payload_be32(&msg, 320);
  return 0;
}

int FsmPmQuery41(int socket, uint32_t* word, char* err, int err_size) {
  pm_msg_t msg;
  init_msg(&msg, PM_MSG_QUERY41);
  int code = 0;
  int r = ns_request(socket, &msg, &code);
  if (r == NS_REPLY_UNSUPPORTED) {
    ns_text(err, err_size, "unsupported message");
    return -1;
  }
  if (r == NS_REPLY_FAILED) {
    ns_runtime_text(code, err, err_size);
    return -1;
  }
  ns_clear(err, err_size);
  // A reply with a nonzero status gives -1, but err stays empty, unlike a failed exchange.
  if (msg.status != 0) return -1;
  if (word) *word = msg.word32;
  return 0;
}

int FsmPmStatus(int socket, uint32_t argument, char* err, int err_size) {
  pm_msg_t msg;
  init_msg(&msg, PM_MSG_STATUS);
  msg.word32 = argument;
  int code = 0;
  int r = ns_request(socket, &msg, &code);
  if (r == NS_REPLY_UNSUPPORTED) {
    ns_text(err, err_size, "unsupported message");
    return -1;
  }
  if (r == NS_REPLY_FAILED) {
    // Unlike FsmPmQuery41's runtime text, ns_fail_code also sets the thread's last error from the
    // code.
    ns_fail_code(code, err, err_size);
    return -1;
  }
  if (msg.status != PORTMAP_STATUS_OKAY) {
    // The text keeps its trailing newline.
    ns_text(err, err_size, "msg.status = %d (!PORTMAP_STATUS_OKAY)\n", msg.status);
    return -1;
  }
  ns_clear(err, err_size);
  return 0;
}

int FsmHostIdRequest(int socket, host_id_list_t* ids, char* err, int err_size, int command) {
  // The reply is longer than a record. Only PM_MSG_SIZE bytes are sent, but the same buffer
  // receives up to PM_HOST_IDS_REPLY_SIZE bytes, so it is allocated at the larger size and zeroed.
  auto* wire = static_cast<uint8_t*>(XR_ALLOC(PM_HOST_IDS_REPLY_SIZE));
  if (!wire) {
    ns_fail_code(W_ENOMEM, err, err_size);
    return -1;
  }
  memset(wire, 0, PM_HOST_IDS_REPLY_SIZE);
  fsm_put_be16(wire, PM_OFF_COMMAND, static_cast<uint16_t>(command));
  int code = 0;
  int rc = FsmRequest(socket, wire, PM_MSG_SIZE, PM_HOST_IDS_REPLY_SIZE, &code, 1);
  if (rc != 0) {
    XR_FREE(wire);
    if (code == FSM_MSG_UNSUPPORTED) {
      ns_text(err, err_size, "unsupported message");
      return -1;
    }
    ns_fail_code(code != 0 ? code : W_EINVAL, err, err_size);
    return -1;
  }
  // The frame word is masked to its length bits, and the reply counts as good only when its length
  // is exactly the host-id reply size.
  uint32_t length = fsm_get_be32(wire, FSM_HDR_FRAME) & FSM_MSG_MAX_LENGTH;
  uint16_t status = fsm_get_be16(wire, PM_OFF_STATUS);
  bool good = status == 0 && length == uint32_t(PM_HOST_IDS_REPLY_SIZE);
  const uint8_t* list = wire + kHostIdsOffset;
  // A count the list cannot hold is as wrong as a wrong length.
  if (good && list[0] > HOST_ID_MAX) good = false;
  // For a reply with status 0 that is malformed, errno becomes W_EINVAL. With a nonzero status
  // errno is left as it was, and its text is reported. Either way the result is 0, while a failed
  // exchange gives -1 and success gives 1.
  if (status == 0 && !good) errno = W_EINVAL;
  if (!good) {
    XR_FREE(wire);
    ns_runtime_text(errno, err, err_size);
    return 0;
  }
  if (ids) {
    memset(ids, 0, sizeof *ids);
    ids->count = list[0];
    ids->unused = list[1];
    // Every slot is copied whatever the count says, and each slot's last byte is forced to a
    // terminator.
    for (int i = 0; i < HOST_ID_MAX; ++i) {
      memcpy(ids->ids[i], list + 2 + size_t(i) * HOST_ID_TEXT, HOST_ID_TEXT);
      ids->ids[i][HOST_ID_TEXT - 1] = '\0';
    }
  }
  XR_FREE(wire);
  ns_clear(err, err_size);
  return 1;
}

int FsmGetServerHostIds(int socket, host_id_list_t* ids, char* err, int err_size) {
  return FsmHostIdRequest(socket, ids, err, err_size, PM_MSG_HOST_IDS);
}

int FsmPmSendEvent(int socket, const char* event_name, const char* text, uint32_t seconds,
                   uint32_t microseconds) {
  pm_msg_t msg;
  init_msg(&msg, PM_MSG_EVENT);
  put_payload_text(&msg, kEventText, kEventTextSize, text);
  put_payload_text(&msg, kEventName, kEventNameSize, event_name);
  put_payload_be32(&msg, kEventSeconds, seconds);
  put_payload_be32(&msg, kEventMicros, microseconds);
  put_payload_be16(&msg, kEventOne, 1);
  int code = 0;
  int r = ns_request(socket, &msg, &code);
  // The reply's status is never examined; only the exchange's own outcome is returned.
  if (r == NS_REPLY_UNSUPPORTED) return FSM_MSG_UNSUPPORTED;
  if (r == NS_REPLY_FAILED) return code;
  return 0;
}

int FsmPmEvent(const char* event_name, const char* text, uint32_t seconds, uint32_t microseconds) {
  char host[FSM_PMAP_HOST_SIZE];
  if (FsmGetPortMapperHost(sizeof host, host) != 0) {
    event_failure("Cannot get local host name\n");
    return -1;
  }
  char err[256];
  int socket = FsmPmConnect(host, err, sizeof err);
  if (socket < 0) {
    char line[300];
    xsnprintf(line, sizeof line, "FsmPmConnect failed: %s\n", err);
    event_failure(line);
    return -1;
  }
  // The send's result is dropped, so the function returns 0 whenever the connection was made.
  FsmPmSendEvent(socket, event_name, text, seconds, microseconds);
  close(socket);
  return 0;
}

void ns_fs_list_free(ns_fs_list_t* list) {
  if (!list) return;
  // Generation and state are left for the caller to reset.
  XR_FREE(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

int FsmGetFileSystems(int socket, ns_fs_list_t* list, const peer_addr_t* address, char* err,
                      int err_size) {
  if (!list) {
    win32_error_text(W_EINVAL, err, err_size);
    return -1;
  }
  pm_msg_t msg;
  init_msg(&msg, PM_MSG_FS_LIST);
  if (address) msg.address = *address;
  // The request carries 1 at record offset 312, the caller's generation at 316 and 0 at 320.
  put_payload_be32(&msg, 312, 1);
  put_payload_be32(&msg, 316, list->generation);
  put_payload_be32(&msg, 320, 0);
  int code = 0;
  int r = ns_request(socket, &msg, &code);
  // Here the list is emptied, its generation and state reset, and 1 is returned, a result distinct
  // from a failure's -1.
  if (r == NS_REPLY_UNSUPPORTED) {
    ns_text(err, err_size, "unsupported message");
    ns_fs_list_free(list);
    list->generation = 0;
    list->state = NS_FS_LIST_UNKNOWN;
    return 1;
  }
  if (r == NS_REPLY_FAILED) {
    win32_error_text(code, err, err_size);
    return -1;
  }
  ns_clear(err, err_size);
  if (msg.status != 0) return msg.status;
  uint16_t state = payload_be16(&msg, kFsState);
  // The total is checked before anything is stored, so a rejected reply does not change the list's
  // state.
  if (state == 16 && payload_be32(&msg, kFsTotal) > uint32_t(NS_FS_LIST_MAX)) {
    // More entries than one record holds: a broken reply; the list stays as
    // it was.
    win32_error_text(W_EINVAL, err, err_size);
    return -1;
  }
  // The state is stored for every reply with status 0. A state other than 4, 8 or 16 leaves the
  // entries and the generation as they were.
  list->state = state;
  if (state == 4 || state == 8) {
    // No list: such a reply carries 0 and 0; the list is emptied whatever it says.
    ns_fs_list_free(list);
    list->generation = 0;
    return 0;
  }
  if (state != 16) return 0;
  uint32_t n = payload_be32(&msg, kFsTotal);
  // A new array is made only when the count changes or the array is missing. The old array is
  // freed only after the new allocation succeeds.
  if (n != list->count || (n > 0 && !list->entries)) {
    ns_fs_entry_t* entries = nullptr;
    if (n > 0) {
      entries = static_cast<ns_fs_entry_t*>(XR_ALLOC(n * sizeof(ns_fs_entry_t)));
      if (!entries) {
        ns_fail_code(W_ENOMEM, err, err_size);
        return -1;
      }
    }
    XR_FREE(list->entries);
    list->entries = entries;
  }
  // The entries are zeroed on every fill, so a copied name shorter than its field is followed by
  // zeros.
  if (n > 0) memset(list->entries, 0, n * sizeof(ns_fs_entry_t));
  list->count = n;
  list->generation = payload_be32(&msg, kFsGeneration);
  list->state = NS_FS_LIST_FILLED;
  for (uint32_t i = 0; i < n; ++i) {
    // Entries are read at the same 80-byte stride as in the reply: entry i's name is at 328 + 80 *
    // i.
    size_t base = kFsEntries + i * kFsEntrySize;
    ns_fs_entry_t& e = list->entries[i];
    // Whole: a name that fills its field keeps its last byte.
    const char* name = reinterpret_cast<const char*>(msg.payload + (base - PM_OFF_PAYLOAD));
    memcpy(e.name, name, strnlen(name, sizeof e.name));
    e.value = payload_be64(&msg, base + kFsEntryValue);
    e.zero = 0;
  }
  return 0;
}
