// The FSM's client list ('who', requests 22 and 10) and proxy-server list
// (request 25); see fsmreq.h.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/proto/fsmcomm.h"
#include "common/proto/fsmio.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/status.h"

namespace {

constexpr int WHO_V1_BODY = 36;
constexpr int PROXY_BODY = 80;
constexpr int GROW = 20;  // records of an array's first allocation

#ifdef XRFS_TESTING
// Lists are read on several threads at once: the counts are atomic.
struct {
  std::atomic<uint64_t> reallocations{0};
  std::atomic<uint64_t> id_compares{0};
} g_counts;
#define COUNT(field) (g_counts.field.fetch_add(1, std::memory_order_relaxed))
#else
#define COUNT(field) ((void)0)
#endif

const char kOutOfStepText[] =
    "Fsm 'who' reply followed by bytes not asked for: the list is refused and the connection "
    "given up";

// A row is in use when either in-use bit is set; row 0 always counts.
bool row_in_use(uint32_t ordinal, uint32_t flags) {
  return ordinal == 0 || (flags & FSM_CLIENT_IN_USE) != 0;
}

// Makes room for one more record in *array (runtime allocator) when *used ==
// *capacity: GROW records at first, then twice as many, so a table of n rows
// is copied O(n) bytes in all, not once per GROW rows.
template <typename T>
bool make_room(T** array, int used, int* capacity) {
  if (used < *capacity) return true;
  const size_t wanted = *capacity < GROW ? size_t(GROW) : size_t(*capacity) * 2;
  void* grown = realloc(*array, sizeof(T) * wanted);
  if (!grown) return false;
  COUNT(reallocations);
  *array = static_cast<T*>(grown);
  *capacity = int(wanted);
  return true;
}

// A table is read one reply a request: bytes already waiting behind a reply
// are a reply not asked for (one sent twice), and rows read from there on
// would be other rows' replies. True then; the connection is given up. (A
// peer that closed after its reply leaves the reply whole.)
bool out_of_step(int socket) { return fsm_stream_check(socket) == W_EINVAL; }

// After a table's end, the answer to one more request (the FSM's status)
// must be that request's own. A peer that answers every request twice, its
// copies paced one a request, still has the end's copy to send, and it comes
// now, naming the table's request: refused (fsmcomm.h), so the table read
// out of step is refused with it. An error reply read whole is the probe's
// own answer. Costs one request a table.
bool in_step_after_end(int socket, uint8_t* b) {
  int code = 0;
  if (fsm_exchange(socket, b, FSM_ADMIN_STAT, FSM_BODY, 1, 0, &code) == 0) return true;
  return fsm_stream_check(socket) == 0;
}

// How a table read ended.
enum class WalkEnd { Done, Exchange, OutOfStep, Other };

// Walks request `request` from ordinal 0 to the end of the table, handing
// each row in use to `take` (false: out of memory). 0, or the code of the
// failed request (or 34 for a table that does not end, 20 out of memory, 22
// for a stream out of step), with how it ended in *end.
template <typename Take>
int walk_rows(int socket, uint8_t* b, int request, int min_body, Take&& take, WalkEnd* end) {
  *end = WalkEnd::Other;
  // Ordinal max_rows is asked too: its answer tells a table of exactly
  // max_rows rows (it ends there) from one that goes on (refused).
  const uint32_t max_rows = uint32_t(fsm_list_max_rows());
  for (uint32_t i = 0;; ++i) {
    fsm_put_be32(b, FSM_BODY, i);
    int code = 0;
    const int rc = fsm_exchange(socket, b, request, FSM_BODY + 8, 1, min_body, &code);
    if ((rc == 0 || code == FSM_END_OF_TABLE) && out_of_step(socket)) {
      *end = WalkEnd::OutOfStep;
      return W_EINVAL;
    }
    if (rc != 0) {
      if (code == FSM_END_OF_TABLE) {
        if (!in_step_after_end(socket, b)) {
          *end = WalkEnd::OutOfStep;
          return W_EINVAL;
        }
        *end = WalkEnd::Done;
        return 0;
      }
      *end = WalkEnd::Exchange;
      return code != 0 ? code : W_EIO;
    }
    if (i >= max_rows) return W_ERANGE;
    if (row_in_use(i, fsm_get_be32(b, FSM_BODY + 4)) && !take(i, b + FSM_BODY))
      return FSM_LIST_NO_MEMORY;
  }
}

}  // namespace

void FsmWhoUnpack(fsm_client_t* r, const uint8_t* p) {
  r->flags = fsm_get_be32(p, 4);
  r->type = fsm_get_be32(p, 8);
  r->cpus = fsm_get_be32(p, 12);
  r->word16 = fsm_get_be32(p, 16);
  r->uptime = fsm_get_be32(p, 20);
  r->hashed_id = fsm_get_be64(p, 24);
  memcpy(r->local_addr, p + 32, 16);
  memcpy(r->remote_addr, p + 48, 16);
  memcpy(r->ident_addr, p + 64, 16);
  r->io_test_rate = fsm_get_be32(p, 80);
  r->io_test_last = fsm_get_be64(p, 88);
  // As it stands: a build text may fill its field without a terminator.
  memcpy(r->build, p + 96, sizeof r->build);
  r->reconnect_time = fsm_get_be64(p, 1120);
  r->reconnect_count = fsm_get_be32(p, 1128);
  memset(r->zero, 0, sizeof r->zero);
}

int FsmWhoV1(int socket, fsm_client_v1_t** rows, int* count, char* err, int err_size) {
  *rows = nullptr;
  *count = 0;
  uint8_t* b = fsm_buffer_get();
  if (!b) {
    fsm_text(err, err_size, "Fsm 'who' (V1) failed - out of memory");
    return FSM_LIST_NO_MEMORY;
  }
  fsm_client_v1_t* array = nullptr;
  int used = 0, capacity = 0;
  WalkEnd end = WalkEnd::Other;
  int code = walk_rows(
      socket, b, FSM_ADMIN_WHO_V1, WHO_V1_BODY,
      [&](uint32_t ordinal, const uint8_t* p) {
        if (!make_room(&array, used, &capacity)) return false;
        fsm_client_v1_t& r = array[used++];
        memset(&r, 0, sizeof r);
        r.ordinal = ordinal;
        r.flags = fsm_get_be32(p, 4);
        r.type = fsm_get_be32(p, 8);
        r.cpus = fsm_get_be32(p, 12);
        r.word16 = fsm_get_be32(p, 16);
        r.uptime = fsm_get_be32(p, 20);
        r.hashed_id = fsm_get_be64(p, 24);
        memcpy(r.ipv4, p + 32, 4);
        return true;
      },
      &end);
  fsm_buffer_put(b);
  if (code != 0) {
    free(array);
    char text[256];
    if (code == FSM_LIST_NO_MEMORY)
      fsm_text(err, err_size, "Fsm 'who' (V1) failed - out of memory");
    else if (end == WalkEnd::OutOfStep)
      fsm_text(err, err_size, "%s", kOutOfStepText);
    else if (end != WalkEnd::Exchange)
      fsm_text(err, err_size, "Fsm 'who' (V1) failed - client list does not end");
    else
      fsm_text(err, err_size, "Fsm 'who' (V1) returned error %d - %s", code,
               (fsm_runtime_text(code, text, sizeof text), text));
    return code;
  }
  *rows = array;
  *count = used;
  return 0;
}

int FsmWho(int socket, uint32_t capabilities, fsm_client_t** list, int* count, char* err,
           int err_size) {
  fsm_client_t* array = nullptr;
  int used = 0;
  int code = 0;
  if (capabilities & FSM_CAP_WHO_V2) {
    uint8_t* b = fsm_buffer_get();
    if (!b) {
      code = FSM_LIST_NO_MEMORY;
      fsm_text(err, err_size, "FsmWho failed - out of memory");
    } else {
      int capacity = 0;
      WalkEnd end = WalkEnd::Other;
      code = walk_rows(
          socket, b, FSM_ADMIN_WHO, FSM_WHO_BODY,
          [&](uint32_t ordinal, const uint8_t* p) {
            if (!make_room(&array, used, &capacity)) return false;
            fsm_client_t& r = array[used++];
            memset(&r, 0, sizeof r);
            r.ordinal = ordinal;
            FsmWhoUnpack(&r, p);
            return true;
          },
          &end);
      fsm_buffer_put(b);
      if (code == FSM_LIST_NO_MEMORY) {
        fsm_text(err, err_size, "FsmWho failed - out of memory");
      } else if (end == WalkEnd::OutOfStep) {
        fsm_text(err, err_size, "%s", kOutOfStepText);
      } else if (code != 0) {
        char text[256];
        if (end == WalkEnd::Exchange)
          fsm_text(err, err_size, "Fsm returned error %d (%s) for 'who' request.", code,
                   (fsm_runtime_text(code, text, sizeof text), text));
        else
          fsm_text(err, err_size, "FsmWho failed - client list does not end");
      }
    }
  } else {
    fsm_client_v1_t* rows = nullptr;
    int n = 0;
    code = FsmWhoV1(socket, &rows, &n, err, err_size);
    if (code == 0 && n > 0) {
      array = static_cast<fsm_client_t*>(calloc(size_t(n), sizeof(fsm_client_t)));
      if (!array) {
        code = FSM_LIST_NO_MEMORY;
        fsm_text(err, err_size, "FsmWho failed - out of memory");
      } else {
        for (int i = 0; i < n; ++i) {
          fsm_client_t& r = array[i];
          const fsm_client_v1_t& v = rows[i];
          r.ordinal = v.ordinal;
          r.flags = v.flags;
          r.type = v.type;
          r.cpus = v.cpus;
          r.word16 = v.word16;
          r.uptime = v.uptime;
          r.hashed_id = v.hashed_id;
          if (v.ipv4[0] | v.ipv4[1] | v.ipv4[2] | v.ipv4[3]) {
            peer_addr_t a = addr_from_v4(v.ipv4);
            memcpy(r.remote_addr, a.bytes, 16);
          }
        }
        used = n;
      }
    }
    free(rows);
  }
  if (code != 0) {
    free(array);
    if (list) *list = nullptr;
    if (count) *count = 0;
    return code;
  }
  if (err && err_size > 0) err[0] = '\0';
  if (count) *count = used;
  if (list)
    *list = array;
  else
    free(array);
  return 0;
}

int FsmOneWho(int socket, uint32_t capabilities, uint32_t ordinal, fsm_client_t* record, char* err,
              int err_size) {
  if (capabilities & FSM_CAP_WHO_V2) {
    uint8_t* b = fsm_buffer_get();
    if (!b) {
      fsm_text(err, err_size, "FsmOneWho failed - out of memory");
      return FSM_LIST_NO_MEMORY;
    }
    fsm_put_be32(b, FSM_BODY, ordinal);
    int code = 0;
    int rc = fsm_exchange(socket, b, FSM_ADMIN_WHO, FSM_BODY + 8, 1, FSM_WHO_BODY, &code);
    if (rc != 0) {
      fsm_buffer_put(b);
      if (code == 0) code = W_EIO;
      char text[256];
      fsm_runtime_text(code, text, sizeof text);
      fsm_text(err, err_size, "FSM returned error %d (%s) for 'who' request (FsmOneWho).", code,
               text);
      return code;
    }
    if (!row_in_use(ordinal, fsm_get_be32(b, FSM_BODY + 4))) {
      fsm_buffer_put(b);
      fsm_text(err, err_size, "Fsm 'who' request returned no such client (FsmOneWho).");
      return FSM_END_OF_TABLE;
    }
    record->ordinal = ordinal;
    FsmWhoUnpack(record, b + FSM_BODY);
    fsm_buffer_put(b);
    return 0;
  }
  fsm_client_t* list = nullptr;
  int count = 0;
  int code = FsmWho(socket, capabilities, &list, &count, err, err_size);
  if (code != 0) return code;
  int result = FSM_END_OF_TABLE;
  for (int i = 0; i < count; ++i) {
    if (list[i].ordinal == ordinal) {
      *record = list[i];
      result = 0;
      break;
    }
  }
  free(list);
  if (result != 0) fsm_text(err, err_size, "FsmOneWho failed - no such client");
  return result;
}

// ---- proxy servers ----

int proxy_server_new(fsm_proxy_server_t** node) {
  *node = static_cast<fsm_proxy_server_t*>(calloc(1, sizeof(fsm_proxy_server_t)));
  if (!*node) return FSM_LIST_NO_MEMORY;
  list_node_init(&(*node)->node, *node);
  return 0;
}

void proxy_server_free(fsm_proxy_server_t* node) { free(node); }

void proxy_server_list_free(list_t* list) {
  while (void* object = list_pop(list)) proxy_server_free(static_cast<fsm_proxy_server_t*>(object));
}

namespace {

void fill_proxy(fsm_proxy_server_t* n, const uint8_t* p) {
  memcpy(n->id, p + 8, 16);
  memcpy(n->address, p + 24, 16);
  n->v40 = fsm_get_be32(p, 40);
  n->v44 = fsm_get_be32(p, 44);
  n->v48 = fsm_get_be32(p, 48);
  n->v52 = fsm_get_be32(p, 52);
  n->v56 = fsm_get_be32(p, 56);
  n->v60 = fsm_get_be32(p, 60);
  // P+64 is not taken.
  n->v68 = fsm_get_be32(p, 68);
  n->v72 = fsm_get_be32(p, 72);
  n->v76 = fsm_get_be32(p, 76);
}

bool id_before(const fsm_proxy_server_t* a, const fsm_proxy_server_t* b) {
  COUNT(id_compares);
  return addr_compare(reinterpret_cast<const peer_addr_t*>(a->id),
                      reinterpret_cast<const peer_addr_t*>(b->id)) < 0;
}

// Puts the list (in arrival order) in ascending id order, equal ids in
// arrival order: one pass when it is in order already (the FSM hands its
// table out by ascending id), else a stable sort, n log n. 0, or 20 when the
// sort's room cannot be had (the list is left as it was).
int sort_by_id(list_t* list) {
  size_t n = 0;
  bool sorted = true;
  const fsm_proxy_server_t* previous = nullptr;
  for (list_node_t* node = list->first; node; node = node->next) {
    auto* member = static_cast<const fsm_proxy_server_t*>(node->object);
    if (!member) continue;
    if (previous && sorted && id_before(member, previous)) sorted = false;
    previous = member;
    ++n;
  }
  if (sorted) return 0;
  auto* order = static_cast<fsm_proxy_server_t**>(malloc(n * sizeof(fsm_proxy_server_t*)));
  if (!order) return FSM_LIST_NO_MEMORY;
  size_t i = 0;
  for (list_node_t* node = list->first; node; node = node->next)
    if (node->object) order[i++] = static_cast<fsm_proxy_server_t*>(node->object);
  std::stable_sort(order, order + n, id_before);
  for (i = 0; i < n; ++i) list_remove(list, &order[i]->node);
  for (i = 0; i < n; ++i) list_append(list, &order[i]->node);
  free(order);
  return 0;
}

}  // namespace

int FsmGetProxyServers(int socket, list_t* list) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return -1;
  list_init(list);
  uint32_t cursor = 0, generation = 0;
  int code = 0;
  int rows = 0, restarts = 0;
  const int max_rows = fsm_list_max_rows(), max_restarts = fsm_list_max_restarts();
  while (code == 0) {
    fsm_put_be32(b, FSM_BODY, cursor);
    fsm_put_be32(b, FSM_BODY + 4, generation);
    const int rc =
        fsm_exchange(socket, b, FSM_ADMIN_PROXY_SERVERS, FSM_BODY + 8, 1, PROXY_BODY, &code);
    if ((rc == 0 || code == FSM_END_OF_TABLE) && out_of_step(socket)) {
      code = W_EINVAL;
      break;
    }
    if (rc != 0) {
      if (code == 0) code = W_EIO;  // an error reply without a code still ends the read
      break;
    }
    const uint8_t* p = b + FSM_BODY;
    if (cursor == 0) generation = fsm_get_be32(p, 4);
    if (addr_is_unspecified(reinterpret_cast<const peer_addr_t*>(p + 24))) {
      // The list changed since the generation we gave: start over.
      generation = fsm_get_be32(p, 4);
      cursor = 0;
      rows = 0;  // the bound is of one list: the read starts again whole
      proxy_server_list_free(list);
      if (++restarts > max_restarts) code = W_EAGAIN;
      continue;
    }
    if (++rows > max_rows) {
      code = W_ERANGE;
      break;
    }
    fsm_proxy_server_t* node = nullptr;
    if (proxy_server_new(&node) != 0) {
      code = FSM_LIST_NO_MEMORY;
      break;
    }
    fill_proxy(node, p);
    list_append(list, &node->node);
    cursor = fsm_get_be32(p, 0);
  }
  if (code == FSM_END_OF_TABLE) code = in_step_after_end(socket, b) ? 0 : W_EINVAL;
  if (code == 0) code = sort_by_id(list);
  if (code != 0) proxy_server_list_free(list);
  fsm_buffer_put(b);
  return code;
}

#ifdef XRFS_TESTING
FsmListCounts fsm_list_counts_for_tests() {
  return {g_counts.reallocations.load(std::memory_order_relaxed),
          g_counts.id_compares.load(std::memory_order_relaxed)};
}
#endif
