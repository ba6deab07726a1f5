// The four list families of the configuration record: stripe groups, disks,
// disk types and names. Every family is a singly linked list in insertion
// order whose names are unique; see labeler/cfgrecord.h.
#include <cstring>

#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"

using cfgrec_detail::alloc_zeroed;
using cfgrec_detail::put_text;
using cfgrec_detail::release;

namespace {

// An element's name is kept to CFGREC_ELEM_NAME_MAX characters; lookups use
// the same cut, so a long name finds the element it was stored as and can
// never be added twice.
bool same_name(const char* stored, const char* wanted) {
  // A null name is looked up as the empty name, so it can only match an element whose stored name
  // is empty.
  if (!wanted) wanted = "";
  // The wanted name is cut exactly as put_text cut it when stored: with a limit of 8, "abcdefghij"
  // is compared as "abcdefgh".
  size_t n = strnlen(wanted, CFGREC_ELEM_NAME_MAX);
  // The lengths must agree before the bytes are compared: stored "abc" against wanted "abcd" gives
  // lengths 3 and 4, so there is no match even though the first 3 bytes agree.
  return strnlen(stored, CFGREC_LONG_NAME_SIZE) == n && memcmp(stored, wanted, n) == 0;
}

// Linear search from the head that returns the first match. The add functions below refuse a name
// already present, so a list built by them has at most one match.
template <typename T>
T* find_by_name(T* list, const char* name) {
  for (T* e = list; e; e = e->next)
    if (same_name(e->name, name)) return e;
  return nullptr;
}

// Walks the whole list, so the cost grows with its length; a null list counts 0.
template <typename T>
int count_of(const T* list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

// Walks a pointer-to-pointer to the last null link, so an empty list (*list null) takes e as its
// head with no special case. e must already have a null next, which alloc_zeroed gives, or the
// list would not end at e.
template <typename T>
void append(T** list, T* e) {
  T** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
}

// Unlinks the first element of that name; null when there is none.
template <typename T>
T* unlink_by_name(T** list, const char* name) {
  // p holds the address of the link that points at the current element, either the head pointer or
  // a predecessor's next, so unlinking the head and unlinking a middle element are the same
  // assignment.
  for (T** p = list; *p; p = &(*p)->next) {
    if (same_name((*p)->name, name)) {
      T* e = *p;
      *p = e->next;
      // Clearing next detaches e completely, so freeing it cannot reach the elements that stay in
      // the list.
      e->next = nullptr;
      return e;
    }
  }
  return nullptr;
}

// Order-insensitive comparison of two lists of uniquely named elements.
template <typename T>
int unordered_differ(const T* a, const T* b, int (*equal)(const T*, const T*)) {
  // Two empty lists are equal; exactly one empty list makes them differ.
  if (!a && !b) return 0;
  if (!a || !b) return 1;
  // First pass: each element of a needs a same-named element in b that equal accepts. Second pass:
  // each name in b must exist in a, which catches extra elements in b. Example: a = {x, y} and b =
  // {y, x} give 0, while b = {y, x, z} fails the second pass on z.
  for (const T* x = a; x; x = x->next) {
    // The const_cast only lets find_by_name accept the list; nothing is written through it.
    const T* y = find_by_name(const_cast<T*>(b), x->name);
    if (!y || !equal(x, y)) return 1;
  }
  for (const T* y = b; y; y = y->next)
    if (!find_by_name(const_cast<T*>(a), y->name)) return 1;
  return 0;
}

// Each source element is added to dst by name and then filled by copy. The result is -1 when add
// fails (the name is already in dst, or no memory) and -2 when copy fails; elements added before a
// failure stay in dst.
template <typename T, typename Add, typename Copy>
int copy_list_of(T** dst, const T* src, Add add, Copy copy) {
  for (const T* s = src; s; s = s->next) {
    T* d = add(dst, s->name);
    if (!d) return -1;
    if (copy(d, s) != 0) return -2;
  }
  return 0;
}

}  // namespace

// ---- Names ----

CfgRecName* cfgrec_name_find(CfgRecName* list, const char* name) {
  // Same search as find_by_name, but a name element keeps its text in text rather than name.
  for (CfgRecName* e = list; e; e = e->next)
    if (same_name(e->text, name)) return e;
  return nullptr;
}

CfgRecName* cfgrec_name_add(CfgRecName** list, const char* name) {
  // A null list pointer and a name already present both return null, the same result as a failed
  // allocation, so callers cannot tell the three apart.
  if (!list || cfgrec_name_find(*list, name)) return nullptr;
  auto* e = alloc_zeroed<CfgRecName>();
  if (!e) return nullptr;
  // The stored text is cut to CFGREC_ELEM_NAME_MAX characters, the same cut that same_name applies
  // on lookup.
  put_text(e->text, name, CFGREC_ELEM_NAME_MAX);
  CfgRecName** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return e;
}

int cfgrec_name_remove(CfgRecName** list, const char* name) {
  // 2 both for a null list pointer and for a name that is not present. 0 once the first matching
  // element has been unlinked and freed.
  if (!list) return 2;
  for (CfgRecName** p = list; *p; p = &(*p)->next) {
    if (same_name((*p)->text, name)) {
      CfgRecName* e = *p;
      *p = e->next;
      release(e);
      return 0;
    }
  }
  return 2;
}

int cfgrec_name_count(const CfgRecName* list) { return count_of(list); }

// Only the text is compared; the next links are ignored.
int cfgrec_name_equal(const CfgRecName* a, const CfgRecName* b) {
  return strncmp(a->text, b->text, CFGREC_LONG_NAME_SIZE) == 0;
}

// Unlike the other families, name lists are compared position by position. {a, b} against {b, a}
// differs at the first pair and returns 1.
int cfgrec_name_lists_differ(const CfgRecName* a, const CfgRecName* b) {
  for (; a && b; a = a->next, b = b->next)
    if (!cfgrec_name_equal(a, b)) return 1;
  // The loop stops when either list runs out; a leftover element on one side means the lengths
  // differ.
  return a || b ? 1 : 0;
}

int cfgrec_name_copy(CfgRecName* dst, const CfgRecName* src) {
  put_text(dst->text, src->text, CFGREC_ELEM_NAME_MAX);
  return 0;
}

// Appends to whatever dst already holds. A source name already in dst makes the add fail, and the
// result is -1 with the earlier copies kept.
int cfgrec_name_copy_list(CfgRecName** dst, const CfgRecName* src) {
  for (const CfgRecName* s = src; s; s = s->next) {
    CfgRecName* d = cfgrec_name_add(dst, s->text);
    if (!d) return -1;
    if (cfgrec_name_copy(d, s) != 0) return -2;
  }
  return 0;
}

// The caller's head is cleared first. Each element's next is read before it is released, because
// it cannot be read afterwards.
void cfgrec_name_free_list(CfgRecName** list) {
  if (!list) return;
  CfgRecName* e = *list;
  *list = nullptr;
  while (e) {
    CfgRecName* next = e->next;
    release(e);
    e = next;
  }
}

// ---- Disk types ----

CfgRecDiskType* cfgrec_dtype_find(CfgRecDiskType* list, const char* name) {
  return find_by_name(list, name);
}

// Same contract as cfgrec_name_add: null for a null list, a duplicate name or no memory. The size
// fields start at zero from alloc_zeroed.
CfgRecDiskType* cfgrec_dtype_add(CfgRecDiskType** list, const char* name) {
  if (!list || find_by_name(*list, name)) return nullptr;
  auto* e = alloc_zeroed<CfgRecDiskType>();
  if (!e) return nullptr;
  put_text(e->name, name, CFGREC_ELEM_NAME_MAX);
  append(list, e);
  return e;
}

int cfgrec_dtype_remove(CfgRecDiskType** list, const char* name) {
  // A null list pointer and an absent name both end as 2.
  CfgRecDiskType* e = list ? unlink_by_name(list, name) : nullptr;
  if (!e) return 2;
  release(e);
  return 0;
}

int cfgrec_dtype_count(const CfgRecDiskType* list) { return count_of(list); }

// extra takes no part in equality, although cfgrec_dtype_copy copies it.
int cfgrec_dtype_equal(const CfgRecDiskType* a, const CfgRecDiskType* b) {
  return strncmp(a->name, b->name, CFGREC_LONG_NAME_SIZE) == 0 && a->sectors == b->sectors &&
         a->sector_size == b->sector_size;
}

int cfgrec_dtype_lists_differ(const CfgRecDiskType* a, const CfgRecDiskType* b) {
  return unordered_differ(a, b, cfgrec_dtype_equal);
}

// Always returns 0. dst also takes src's name, so a copy into an element of a list must keep the
// names in that list unique.
int cfgrec_dtype_copy(CfgRecDiskType* dst, const CfgRecDiskType* src) {
  put_text(dst->name, src->name, CFGREC_ELEM_NAME_MAX);
  dst->sectors = src->sectors;
  dst->sector_size = src->sector_size;
  dst->extra = src->extra;
  return 0;
}

int cfgrec_dtype_copy_list(CfgRecDiskType** dst, const CfgRecDiskType* src) {
  return copy_list_of(dst, src, cfgrec_dtype_add, cfgrec_dtype_copy);
}

void cfgrec_dtype_free_list(CfgRecDiskType** list) {
  if (!list) return;
  CfgRecDiskType* e = *list;
  *list = nullptr;
  while (e) {
    CfgRecDiskType* next = e->next;
    release(e);
    e = next;
  }
}

// ---- Disks ----

CfgRecDisk* cfgrec_disk_find(CfgRecDisk* list, const char* name) { return find_by_name(list, name); }

CfgRecDisk* cfgrec_disk_add(CfgRecDisk** list, const char* name) {
  if (!list || find_by_name(*list, name)) return nullptr;
  auto* e = alloc_zeroed<CfgRecDisk>();
  if (!e) return nullptr;
  put_text(e->name, name, CFGREC_ELEM_NAME_MAX);
  append(list, e);
  return e;
}

// A disk owns its device-name list, so that list is freed before the disk itself.
static void free_disk(CfgRecDisk* e) {
  cfgrec_name_free_list(&e->device_names);
  release(e);
}

int cfgrec_disk_remove(CfgRecDisk** list, const char* name) {
  CfgRecDisk* e = list ? unlink_by_name(list, name) : nullptr;
  if (!e) return 2;
  free_disk(e);
  return 0;
}

int cfgrec_disk_count(const CfgRecDisk* list) { return count_of(list); }

// Device names must match in the same order, through cfgrec_name_lists_differ.
int cfgrec_disk_equal(const CfgRecDisk* a, const CfgRecDisk* b) {
  return strncmp(a->name, b->name, CFGREC_ELEM_NAME_SIZE) == 0 && a->status == b->status &&
         strncmp(a->type_name, b->type_name, CFGREC_ELEM_NAME_SIZE) == 0 &&
         !cfgrec_name_lists_differ(a->device_names, b->device_names) && a->used == b->used;
}

int cfgrec_disk_lists_differ(const CfgRecDisk* a, const CfgRecDisk* b) {
  return unordered_differ(a, b, cfgrec_disk_equal);
}

// The new device list is built into a local first. If that fails, the local is freed, 1 is
// returned and dst is untouched. dst's old list is replaced only after success, so dst never holds
// a half-copied list.
int cfgrec_disk_copy(CfgRecDisk* dst, const CfgRecDisk* src) {
  CfgRecName* devices = nullptr;
  if (cfgrec_name_copy_list(&devices, src->device_names) != 0) {
    cfgrec_name_free_list(&devices);
    return 1;
  }
  put_text(dst->name, src->name, CFGREC_ELEM_NAME_MAX);
  dst->status = src->status;
  put_text(dst->type_name, src->type_name, CFGREC_ELEM_NAME_MAX);
  // The copy is taken before the old list is freed, so dst and src may be the same element.
  cfgrec_name_free_list(&dst->device_names);
  dst->device_names = devices;
  dst->used = src->used;
  return 0;
}

int cfgrec_disk_copy_list(CfgRecDisk** dst, const CfgRecDisk* src) {
  return copy_list_of(dst, src, cfgrec_disk_add, cfgrec_disk_copy);
}

void cfgrec_disk_free_list(CfgRecDisk** list) {
  if (!list) return;
  CfgRecDisk* e = *list;
  *list = nullptr;
  while (e) {
    CfgRecDisk* next = e->next;
    free_disk(e);
    e = next;
  }
}

// ---- Stripe groups ----

CfgRecStripeGroup* cfgrec_sg_find(CfgRecStripeGroup* list, const char* name) {
  return find_by_name(list, name);
}

// A new group starts readable and writable, with status 0, a stripe breadth of 16 and the rotate
// multipath method; every other field is zero.
CfgRecStripeGroup* cfgrec_sg_add(CfgRecStripeGroup** list, const char* name) {
  if (!list || find_by_name(*list, name)) return nullptr;
  auto* e = alloc_zeroed<CfgRecStripeGroup>();
  if (!e) return nullptr;
  put_text(e->name, name, CFGREC_ELEM_NAME_MAX);
  e->Read = 1;
  e->Write = 1;
  e->status = 0;
  e->StripeBreadth = 16;
  e->MultiPathMethod = CFGREC_MP_ROTATE;
  append(list, e);
  return e;
}

// A group owns both its nodes and affinities lists.
static void free_sg(CfgRecStripeGroup* e) {
  cfgrec_name_free_list(&e->nodes);
  cfgrec_name_free_list(&e->affinities);
  release(e);
}

int cfgrec_sg_remove(CfgRecStripeGroup** list, const char* name) {
  CfgRecStripeGroup* e = list ? unlink_by_name(list, name) : nullptr;
  if (!e) return 2;
  free_sg(e);
  return 0;
}

int cfgrec_sg_count(const CfgRecStripeGroup* list) { return count_of(list); }

// Nodes and affinities must match in order; every other field must match exactly.
int cfgrec_sg_equal(const CfgRecStripeGroup* a, const CfgRecStripeGroup* b) {
  return strncmp(a->name, b->name, CFGREC_ELEM_NAME_SIZE) == 0 && a->status == b->status &&
         a->reserved1 == b->reserved1 && a->Read == b->Read && a->Write == b->Write &&
         a->Exclusive == b->Exclusive && a->MetaData == b->MetaData && a->Journal == b->Journal &&
         a->MultiPathMethod == b->MultiPathMethod && a->reserved2 == b->reserved2 &&
         a->StripeBreadth == b->StripeBreadth && a->part_constant == b->part_constant &&
         !cfgrec_name_lists_differ(a->nodes, b->nodes) &&
         !cfgrec_name_lists_differ(a->affinities, b->affinities) && a->Rtios == b->Rtios &&
         a->Rtmb == b->Rtmb && a->RtiosReserve == b->RtiosReserve &&
         a->RtmbReserve == b->RtmbReserve && a->RtTokenTimeout == b->RtTokenTimeout;
}

int cfgrec_sg_lists_differ(const CfgRecStripeGroup* a, const CfgRecStripeGroup* b) {
  return unordered_differ(a, b, cfgrec_sg_equal);
}

// Both name lists are built before dst changes. If either copy fails, both locals are freed (an
// unbuilt one is still null, which frees nothing), 1 is returned and dst is left as it was.
int cfgrec_sg_copy(CfgRecStripeGroup* dst, const CfgRecStripeGroup* src) {
  CfgRecName* nodes = nullptr;
  CfgRecName* affinities = nullptr;
  if (cfgrec_name_copy_list(&nodes, src->nodes) != 0 ||
      cfgrec_name_copy_list(&affinities, src->affinities) != 0) {
    cfgrec_name_free_list(&nodes);
    cfgrec_name_free_list(&affinities);
    return 1;
  }
  put_text(dst->name, src->name, CFGREC_ELEM_NAME_MAX);
  dst->status = src->status;
  dst->reserved1 = src->reserved1;
  dst->Read = src->Read;
  dst->Write = src->Write;
  dst->Exclusive = src->Exclusive;
  dst->MetaData = src->MetaData;
  dst->Journal = src->Journal;
  dst->MultiPathMethod = src->MultiPathMethod;
  dst->reserved2 = src->reserved2;
  dst->StripeBreadth = src->StripeBreadth;
  dst->part_constant = src->part_constant;
  // The old lists are freed only after the new ones exist, so copying a group onto itself keeps
  // its names.
  cfgrec_name_free_list(&dst->nodes);
  cfgrec_name_free_list(&dst->affinities);
  dst->nodes = nodes;
  dst->affinities = affinities;
  dst->Rtios = src->Rtios;
  dst->Rtmb = src->Rtmb;
  dst->RtiosReserve = src->RtiosReserve;
  dst->RtmbReserve = src->RtmbReserve;
  dst->RtTokenTimeout = src->RtTokenTimeout;
  return 0;
}

int cfgrec_sg_copy_list(CfgRecStripeGroup** dst, const CfgRecStripeGroup* src) {
  return copy_list_of(dst, src, cfgrec_sg_add, cfgrec_sg_copy);
}

// Each group is freed through free_sg, so its name lists go with it.
void cfgrec_sg_free_list(CfgRecStripeGroup** list) {
  if (!list) return;
  CfgRecStripeGroup* e = *list;
  *list = nullptr;
  while (e) {
    CfgRecStripeGroup* next = e->next;
    free_sg(e);
    e = next;
  }
}
