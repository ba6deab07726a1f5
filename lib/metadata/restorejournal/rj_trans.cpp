// The transaction side of the restore journal: builders that describe one
// change as items on the transaction's list, the copy of the operation items
// into the metadata journal, and the abort. The list belongs to the
// transaction's thread; nothing here takes a lock.
#include <cinttypes>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/restorejournal/restorejournal.h"

// Callbacks into the transaction code, zero until set. Each builder reaches the transaction's list
// through trans_list, and list_of asserts that this hook is present, so it must be set before any
// builder runs with the restore journal on.
rj_hooks_t rj_hooks = {};

namespace {

// Gives a pointer as an unsigned long for the %lx fields of the traces.
unsigned long tpx(const void* tp) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tp)); }

// Gets the transaction's item list through the hook. A null hook or a null list fails the
// assertions rather than returning null.
rj_list_t* list_of(trans_t* tp) {
  XR_ASSERT(rj_hooks.trans_list != nullptr);
  rj_list_t* l = rj_hooks.trans_list(tp);
  XR_ASSERT(l != nullptr);
  return l;
}

// Appends in constant time through the tail. next is cleared so the node ends the list, and on an
// empty list (no tail) the node also becomes the head.
void list_append(rj_list_t* l, rj_node_t* n) {
  n->next = nullptr;
  if (l->tail)
    l->tail->next = n;
  else
    l->head = n;
  l->tail = n;
}

// A scratch block from the allocation hook that frees itself.
struct scratch_t {
  uint8_t* p;
  explicit scratch_t(size_t n, const char* what) : p(static_cast<uint8_t*>(XR_ALLOC(n))) {
    if (!p) XR_PANIC(what);
    else std::memset(p, 0, n);
  }
  ~scratch_t() { XR_FREE(p); }
  scratch_t(const scratch_t&) = delete;
  scratch_t& operator=(const scratch_t&) = delete;
};

// The inode record of cookie: the image after the transaction and the
// attribute checksum of the inode before it. 0, or -1 when either inode holds
// a value the on-disk layout cannot store whole: the record would carry a
// zeroed or partial image, so the change stays out of the restore journal,
// which reports it and switches itself off; record is then not filled.
int build_inode_record(trans_t* tp, uint64_t cookie, const idinode_t* inode, uint8_t* record,
                       uint8_t* work) {
  XR_ASSERT(binodeblksize != 0);
  XR_ASSERT(rj_hooks.find_inode_item != nullptr);
  // The before image is the transaction's own inode item for cookie; not finding it is a panic,
  // not a skip.
  const idinode_t* before = rj_hooks.find_inode_item(tp, cookie);
  if (!before) {
    XR_PANIC("Inode not found in transaction");
    return -1;
  }
  // Zeroed before each conversion so that bytes the converter does not write are zero, both in the
  // checksummed image and in the image the record carries.
  std::memset(work, 0, binodeblksize);
  if (idinode_to_binode(before, work) != 0) {
    RJ_report(1,
              "Inode 0x%" PRIx64 " as it was before the transaction holds a value the on-disk "
              "inode cannot store; the change is not in the restore journal.",
              cookie);
    return -1;
  }
  // The checksum is taken here because the next steps reuse work for the after image.
  uint32_t cksum = inode_attr_cksum(work);
  std::memset(work, 0, binodeblksize);
  if (idinode_to_binode(inode, work) != 0) {
    RJ_report(1,
              "Inode 0x%" PRIx64 " holds a value the on-disk inode cannot store; the change "
              "is not in the restore journal.",
              cookie);
    return -1;
  }
  rj_encode_inode_rec(record, cookie, cksum, work, binodeblksize);
  return 0;
}

// Frees the items appended after mark (null: the whole list), so a change
// refused half-way leaves the transaction's list as it was before it.
void list_cut_after(rj_list_t* l, rj_node_t* mark) {
  // mark must be null or a node of l. Afterwards mark is the tail (null leaves the list empty), as
  // it was before the first cut item was appended.
  rj_node_t* n = mark ? mark->next : l->head;
  while (n) {
    rj_node_t* next = n->next;
    rj_node_free(n);
    n = next;
  }
  if (mark)
    mark->next = nullptr;
  else
    l->head = nullptr;
  l->tail = mark;
}

}  // namespace

// Largest data an item of type may carry. Inode types (up to RJ_LAST_INODE_TYPE) get
// RJ_MAX_ITEM_DATA. Other items are also copied into the metadata journal, so when dr_room is set
// their room is the smaller of RJ_MAX_ITEM_DATA and dr_room minus the item header. Example: a
// dr_room of RJ_ITEM_HDR_SIZE + 100 gives 100 when that is below RJ_MAX_ITEM_DATA, and a dr_room
// not above the header size leaves RJ_MAX_ITEM_DATA.
uint32_t RJ_item_room(uint32_t type) {
  uint32_t room = RJ_MAX_ITEM_DATA;
  if (type > RJ_LAST_INODE_TYPE && rj_hooks.dr_room) {
    const uint32_t dr = rj_hooks.dr_room();
    room = dr > RJ_ITEM_HDR_SIZE && dr - RJ_ITEM_HDR_SIZE < room ? dr - RJ_ITEM_HDR_SIZE : room;
  }
  return room;
}

// Checks length against the room for its type before touching the list. A refused item is reported
// and returns -1 with the list unchanged; otherwise the new item is appended at the tail and the
// call returns 0.
int RJ_add_item(trans_t* tp, uint32_t type, const void* data, uint32_t length) {
  const uint32_t room = RJ_item_room(type);
  if (length > room) {
    RJ_report(1,
              "A restore journal item of type %u holds %u bytes, more than its copy in the "
              "metadata journal may hold (%u); the change is not in the restore journal.",
              type, length, room);
    return -1;
  }
  rj_list_t* l = list_of(tp);
  list_append(l, RJ_item_new(type, data, length));
  // With the debug bit on, every append traces the whole list, so the cost grows with the list's
  // length.
  if (Debug & RJ_DEBUG_BIT) {
    for (rj_node_t* n = l->head; n; n = n->next)
      RJ_trace("\tItem: item/0x%lx next/0x%lx lsn 0x%" PRIx64 " length %d.\n", tpx(n->item),
               tpx(n->next), rj_item_lsn_of(n->item), static_cast<int>(rj_item_length_of(n->item)));
  }
  return 0;
}

// Returns 0 without adding an item when the restore journal is off, as every builder below does.
// The name is measured to at most XRFSMAXNAMLEN + 1 characters and must be 1 to 255 long. The
// record is built in a scratch block sized by rj_link_rec_size, which is freed on return.
int RestoreJournalLinkTrans(trans_t* tp, int type, uint32_t link_arg, uint64_t parent_cookie,
                            uint64_t child_cookie, const char* name) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalLinkTrans: START tp/0x%lx name/%s\n", tpx(tp), name ? name : "");
  XR_ASSERT(parent_cookie);
  XR_ASSERT(child_cookie);
  size_t child_name_length = name ? strnlen(name, XRFSMAXNAMLEN + 1) : 0;
  XR_ASSERT(child_name_length != 0);
  XR_ASSERT(child_name_length < 256);
  XR_ASSERT(type == RJ_CREATE || type == RJ_REMOVE || type == RJ_LINK || type == RJ_SYMLINK);
  auto n = static_cast<uint32_t>(child_name_length);
  scratch_t rec(rj_link_rec_size(n), "RestoreJournalLinkTrans failed to malloc memory.\n");
  rj_encode_link_rec(rec.p, parent_cookie, child_cookie, link_arg, name, n);
  const int r = RJ_add_item(tp, static_cast<uint32_t>(type), rec.p, rj_link_rec_size(n));
  RJ_trace("RestoreJournalLinkTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// Unlike a link, either name may be null or empty (length 0), and to_child is not checked, so it
// may be 0. The cookie copies only feed the assertions; the record is built from the arguments
// themselves.
int RestoreJournalRenameTrans(trans_t* tp, uint64_t from_parent, uint64_t to_parent,
                              uint64_t from_child, uint64_t to_child, const char* from_name,
                              const char* to_name) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalRenameTrans: START tp/0x%lx from name/%s to name/%s\n", tpx(tp),
           from_name ? from_name : "", to_name ? to_name : "");
  uint64_t from_parent_cookie = from_parent, to_parent_cookie = to_parent,
           from_child_cookie = from_child;
  XR_ASSERT(from_parent_cookie);
  XR_ASSERT(to_parent_cookie);
  XR_ASSERT(from_child_cookie);
  size_t from_name_length = from_name ? strnlen(from_name, XRFSMAXNAMLEN + 1) : 0;
  size_t to_name_length = to_name ? strnlen(to_name, XRFSMAXNAMLEN + 1) : 0;
  XR_ASSERT(from_name_length <= XRFSMAXNAMLEN);
  XR_ASSERT(to_name_length <= XRFSMAXNAMLEN);
  auto m = static_cast<uint32_t>(from_name_length), n = static_cast<uint32_t>(to_name_length);
  scratch_t rec(rj_rename_rec_size(m, n), "Failed to allocate restore journal internal structure");
  rj_encode_rename_rec(rec.p, from_parent, to_parent, from_child, to_child, from_name, m, to_name,
                       n);
  const int r = RJ_add_item(tp, RJ_RENAME, rec.p, rj_rename_rec_size(m, n));
  RJ_trace("RestoreJournalRenameTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// Builds a fixed-size record holding only the cookie, on the stack; accepted only for SETATTR and
// ALLOCSPACE.
int RestoreJournalInodeTrans(trans_t* tp, uint64_t cookie, int type) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalInodeTrans: START tp/0x%lx\n", tpx(tp));
  uint64_t child_cookie = cookie;
  XR_ASSERT(child_cookie);
  XR_ASSERT(type == RJ_SETATTR || type == RJ_ALLOCSPACE);
  uint8_t rec[RJ_COOKIE_REC_SIZE];
  rj_encode_cookie_rec(rec, cookie);
  const int r = RJ_add_item(tp, static_cast<uint32_t>(type), rec, sizeof rec);
  RJ_trace("RestoreJournalInodeTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// quota must not be null; the fixed-size record is built on the stack.
int RestoreJournalQuotaTrans(trans_t* tp, uint64_t quota_cookie, uint64_t value,
                             const rj_quota_src_t* quota) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalQuotaTrans: START tp/0x%lx\n", tpx(tp));
  XR_ASSERT(quota != nullptr);
  uint8_t rec[RJ_QUOTA_REC_SIZE];
  rj_encode_quota_rec(rec, quota_cookie, value, quota);
  const int r = RJ_add_item(tp, RJ_QUOTA, rec, sizeof rec);
  RJ_trace("RestoreJournalQuotaTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

int RestoreJournalNTsecTrans(trans_t* tp, uint64_t idx_cookie, uint64_t dat_cookie, uint64_t key,
                             uint32_t length, const void* data) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalNTsecTrans: START tp/0x%lx\n", tpx(tp));
  RJ_trace("Got idx cookie 0x%" PRIx64 " dat cookie 0x%" PRIx64 "key 0x%" PRIx64 " length %d.\n",
           idx_cookie, dat_cookie, key, static_cast<int>(length));
  // Null data is allowed only with a length of 0.
  XR_ASSERT(data != nullptr || length == 0);
  // The descriptor is a client's: one larger than a record may hold (what
  // the files' reader takes, and what a metadata journal log buffer carries
  // of its copy) stays out of the restore journal, which says so and
  // switches itself off, instead of stopping the server at commit.
  const uint32_t item_room = RJ_item_room(RJ_NTSEC);
  // Example: with an item room R above RJ_NTSEC_REC_FIXED, descriptors of up to R -
  // RJ_NTSEC_REC_FIXED bytes pass. When R does not exceed the fixed part, room is 0 and any
  // non-empty descriptor is refused. The check comes before the allocation, so an oversized
  // descriptor allocates nothing.
  const uint32_t room = item_room > RJ_NTSEC_REC_FIXED ? item_room - RJ_NTSEC_REC_FIXED : 0;
  if (length > room) {
    RJ_report(1,
              "Security descriptor of %u bytes (key 0x%" PRIx64 ") is larger than a restore "
              "journal record may hold (%u bytes); the change is not in the restore journal.",
              length, key, room);
    return -1;
  }
  scratch_t rec(RJ_NTSEC_REC_FIXED + length, "RestoreJournalNTsecTrans failed to allocate memory.\n");
  rj_encode_ntsec_rec(rec.p, idx_cookie, dat_cookie, key, data, length);
  const int r = RJ_add_item(tp, RJ_NTSEC, rec.p, RJ_NTSEC_REC_FIXED + length);
  RJ_trace("RestoreJournalNTsecTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// A null sid gives length 0. The stack buffer fits the longest sid XRFSMAXNAMLEN allows, and only
// the fixed part plus the sid's n bytes go into the item.
int RestoreJournalIDDBTrans(trans_t* tp, uint64_t iddb_cookie, uint64_t value,
                            const char* strsid) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalIDDBTrans: START tp/0x%lx\n", tpx(tp));
  XR_ASSERT(iddb_cookie);
  size_t strsid_length = strsid ? strnlen(strsid, XRFSMAXNAMLEN + 1) : 0;
  XR_ASSERT(strsid_length <= XRFSMAXNAMLEN);
  auto n = static_cast<uint32_t>(strsid_length);
  uint8_t rec[RJ_IDDB_REC_FIXED + XRFSMAXNAMLEN];
  rj_encode_iddb_rec(rec, iddb_cookie, value, strsid, n);
  const int r = RJ_add_item(tp, RJ_IDDB, rec, RJ_IDDB_REC_FIXED + n);
  RJ_trace("RestoreJournalIDDBTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// type serves both as the item type and as a field of the record.
int RestoreJournalMetaCreateTrans(trans_t* tp, uint64_t cookie, int type) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalMetaCreateTrans: START tp/0x%lx\n", tpx(tp));
  RJ_trace("Got cookie 0x%" PRIx64 " and type %d.\n", cookie, type);
  XR_ASSERT((type == RJ_NTSEC_IDX_CREATE) || (type == RJ_NTSEC_DAT_CREATE) ||
            (type == RJ_IDDB_CREATE) || (type == RJ_QUOTA_CREATE) || (type == RJ_WOPEN_CREATE));
  uint8_t rec[RJ_META_REC_SIZE];
  rj_encode_meta_rec(rec, cookie, static_cast<uint32_t>(type));
  const int r = RJ_add_item(tp, static_cast<uint32_t>(type), rec, sizeof rec);
  RJ_trace("RestoreJournalMetaTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// On a build failure nothing is appended and -1 is returned. On success the item is
// RJ_INODE_REC_HDR + binodeblksize bytes.
int RestoreJournalDinodeTrans(trans_t* tp, int item_type, uint64_t cookie,
                              const idinode_t* inode) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalDinodeTrans: START tp/0x%lx\n", tpx(tp));
  XR_ASSERT((item_type == RJ_CHILD_INODE) || (item_type == RJ_PARENT_INODE) ||
            (item_type == RJ_PREVCHILD_INODE) || (item_type == RJ_PREVPARENT_INODE) ||
            (item_type == RJ_NTSEC_IDX_INODE) || (item_type == RJ_QUOTA_INODE) ||
            (item_type == RJ_NTSEC_DAT_INODE) || (item_type == RJ_IDDB_INODE) ||
            (item_type == RJ_WOPEN_INODE));
  XR_ASSERT(binodeblksize != 0);
  XR_ASSERT(inode != nullptr);
  uint32_t len = RJ_INODE_REC_HDR + binodeblksize;
  scratch_t record(len, "RestoreJournalDinodeTrans failed to allocate memory.\n");
  scratch_t work(binodeblksize, "RestoreJournalDinodeTrans failed to allocate memory.\n");
  int r = build_inode_record(tp, cookie, inode, record.p, work.p);
  if (r == 0) r = RJ_add_item(tp, static_cast<uint32_t>(item_type), record.p, len);
  RJ_trace("RestoreJournalDinodeTrans: END tp/0x%lx\n", tpx(tp));
  return r;
}

// Builds the directory's record once and copies it after each matching create. Returns -1 with the
// list unchanged when the record cannot be built.
int RestoreJournalBulkDinodeTrans(trans_t* tp, uint64_t parent_cookie, const idinode_t* inode) {
  if (!RJ_enabled()) return 0;
  RJ_trace("RestoreJournalBulkDinodeTrans: START tp/0x%lx\n", tpx(tp));
  XR_ASSERT(binodeblksize != 0);
  XR_ASSERT(inode != nullptr);
  uint32_t len = RJ_INODE_REC_HDR + binodeblksize;
  scratch_t record(len, "RestoreJournalBulkDinodeTrans failed to allocate memory.\n");
  scratch_t work(binodeblksize, "RestoreJournalBulkDinodeTrans failed to allocate memory.\n");
  if (build_inode_record(tp, parent_cookie, inode, record.p, work.p) != 0) {
    RJ_trace("RestoreJournalBulkCreateDinodeTrans: END tp/0x%lx\n", tpx(tp));
    return -1;
  }

  // Every create in this directory whose child record is not yet followed
  // by a parent record gets a copy of the directory's record after it.
  rj_list_t* l = list_of(tp);
  // Example: CREATE(D), CHILD, CREATE(D), CHILD, PARENT becomes CREATE(D), CHILD, PARENT,
  // CREATE(D), CHILD, PARENT. The second create already has its parent record and is left alone,
  // and creates in other directories are passed over.
  for (rj_node_t* n = l->head; n; n = n->next) {
    // A create at the end of the list has no child record yet, so it gets nothing.
    if (!n->item || rj_item_type_of(n->item) != RJ_CREATE || !n->next) continue;
    rj_link_rec_t link;
    if (rj_decode_link_rec(n->item + RJ_ITEM_HDR_SIZE, rj_item_length_of(n->item), &link) != 0 ||
        link.parent_cookie != parent_cookie)
      continue;
    // Moves to the record right after the create, which must be the child's.
    n = n->next;
    if (!n->item || rj_item_type_of(n->item) != RJ_CHILD_INODE) continue;
    if (n->next && n->next->item && rj_item_type_of(n->next->item) == RJ_PARENT_INODE) continue;
    rj_node_t* added = RJ_item_new(RJ_PARENT_INODE, record.p, len);
    added->next = n->next;
    n->next = added;
    // Keeps tail correct when the child was the last item, so later appends go after the copy.
    if (l->tail == n) l->tail = added;
    // Resumes after the copy so the walk does not look at it again.
    n = added;
  }
  RJ_trace("RestoreJournalBulkCreateDinodeTrans: END tp/0x%lx\n", tpx(tp));
  return 0;
}

// Appends an operation item and the inode item for cookie as a pair. SETATTR and ALLOCSPACE go
// with RJ_CHILD_INODE, and each metadata create goes with its own inode type; any other pairing
// panics.
int RestoreJournalInodeOp(trans_t* tp, int type, int inode_type, uint64_t cookie,
                          const idinode_t* inode) {
  if (!RJ_enabled()) return 0;
  XR_ASSERT(tp != NULL);
  // The operation item and its inode item go in together: when the inode
  // item is refused, the operation item already appended is taken back.
  rj_list_t* l = list_of(tp);
  // The tail before this call (null on an empty list) is the point a refusal cuts back to.
  rj_node_t* const mark = l->tail;
  int r;
  if ((type == RJ_SETATTR || type == RJ_ALLOCSPACE) && inode_type == RJ_CHILD_INODE) {
    r = RestoreJournalInodeTrans(tp, cookie, type);
  } else if ((type == RJ_NTSEC_IDX_CREATE && inode_type == RJ_NTSEC_IDX_INODE) ||
             (type == RJ_NTSEC_DAT_CREATE && inode_type == RJ_NTSEC_DAT_INODE) ||
             (type == RJ_QUOTA_CREATE && inode_type == RJ_QUOTA_INODE) ||
             (type == RJ_IDDB_CREATE && inode_type == RJ_IDDB_INODE) ||
             (type == RJ_WOPEN_CREATE && inode_type == RJ_WOPEN_INODE)) {
    r = RestoreJournalMetaCreateTrans(tp, cookie, type);
  } else {
    char text[96];
    xsnprintf(text, sizeof text, "Bad combination of transaction and inode: %d:%d", type,
              inode_type);
    XR_PANIC(text);
    return -1;
  }
  if (r == 0) r = RestoreJournalDinodeTrans(tp, inode_type, cookie, inode);
  if (r != 0) list_cut_after(l, mark);
  return r;
}

// Hands one item's bytes to the metadata journal through dr_add. A failure panics, so the caller
// gets no error back.
void RestoreJournalTransactionAdd(const void* bytes, uint32_t len, trans_t* tp) {
  RJ_trace("RestoreJournalTransactionAdd: Adding items to tp/0x%lx\n", tpx(tp));
  XR_ASSERT(rj_hooks.dr_add != nullptr);
  if (rj_hooks.dr_add(tp, bytes, len) != 0)
    XR_PANIC("RestoreJournalTransactionAdd: Failed to get new dr item.\n");
}

// Copies each non-inode item, header and data, into the metadata journal in list order. Inode
// items stay only in the restore journal list, and null items are skipped.
void RestoreJournalMDJournalItems(trans_t* tp) {
  if (!RJ_enabled()) return;
  RJ_trace("RestoreJournalMDJournalItems: START tp/0x%lx\n", tpx(tp));
  for (rj_node_t* n = list_of(tp)->head; n; n = n->next) {
    if (!n->item) {
      RJ_trace("RestoreJournalMDJournalItems: tmp_item is NULL");
      continue;
    }
    uint32_t type = rj_item_type_of(n->item);
    if (type <= RJ_LAST_INODE_TYPE) {
      RJ_trace("RestoreJournalMDJournalItems: Skipping an inode.\n");
      continue;
    }
    RJ_trace("RestoreJournalMDJournalItems: item length = %d buffer/0x%lx\n",
             static_cast<int>(RJ_item_bytes(n->item)), tpx(n->item));
    RJ_trace("RestoreJournalMDJournalItems: Item of type %d.\n", static_cast<int>(type));
    RestoreJournalTransactionAdd(n->item, RJ_item_bytes(n->item), tp);
  }
  RJ_trace("RestoreJournalMDJournalItems: END tp/0x%lx\n", tpx(tp));
}

// Frees every item and empties the list. The hook and the list are checked here directly because
// list_of asserts when either is null; a transaction without a list returns at once.
void RestoreJournalAbort(trans_t* tp) {
  // Items built before the restore journal switched itself off go with the
  // transaction too.
  if (!rj_hooks.trans_list || !rj_hooks.trans_list(tp)) return;
  RJ_trace("RestoreJournalAbort: START tp(0x%lx)\n", tpx(tp));
  rj_list_t* l = list_of(tp);
  rj_node_t* n = l->head;
  while (n) {
    rj_node_t* next = n->next;
    rj_node_free(n);
    n = next;
  }
  l->head = l->tail = nullptr;
  RJ_trace("RestoreJournalAbort: END tp(0x%lx)\n", tpx(tp));
}
