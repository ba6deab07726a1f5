// Intrusive list and marker queue. Every broken invariant is a programming
// error and ends the process through the assertion path.
#include "common/base/list.h"

#include "common/base/log.h"

void list_init(list_t* list) {
  list->first = nullptr;
  list->last = nullptr;
}

void list_node_init(list_node_t* node, void* object) {
  node->next = nullptr;
  node->prev = nullptr;
  node->list = nullptr;
  node->object = object;
}

// Appends without the object check: the marker queue links markers.
static void link_last(list_t* list, list_node_t* node) {
  XR_ASSERT(node->list == nullptr);
  node->next = nullptr;
  node->prev = list->last;
  if (list->last) {
    XR_ASSERT(list->last->next == nullptr);
    list->last->next = node;
  } else {
    XR_ASSERT(list->first == nullptr);
    list->first = node;
  }
  list->last = node;
  node->list = list;
}

static void link_first(list_t* list, list_node_t* node) {
  XR_ASSERT(node->list == nullptr);
  node->prev = nullptr;
  node->next = list->first;
  if (list->first) {
    XR_ASSERT(list->first->prev == nullptr);
    list->first->prev = node;
  } else {
    XR_ASSERT(list->last == nullptr);
    list->last = node;
  }
  list->first = node;
  node->list = list;
}

void list_append(list_t* list, list_node_t* node) {
  XR_ASSERT(node->object != nullptr);
  link_last(list, node);
}

void list_prepend(list_t* list, list_node_t* node) {
  XR_ASSERT(node->object != nullptr);
  link_first(list, node);
}

void list_insert_before(list_t* list, list_node_t* member, list_node_t* node) {
  XR_ASSERT(member != nullptr && node != nullptr);
  XR_ASSERT(member->list == list);
  XR_ASSERT(node->list != list);
  if (list->first == member) {
    XR_ASSERT(member->prev == nullptr);
    link_first(list, node);
    return;
  }
  XR_ASSERT(node->list == nullptr);
  XR_ASSERT(member->prev != nullptr);
  node->prev = member->prev;
  node->next = member;
  member->prev->next = node;
  member->prev = node;
  node->list = list;
}

void list_insert_after(list_t* list, list_node_t* member, list_node_t* node) {
  XR_ASSERT(member != nullptr && node != nullptr);
  XR_ASSERT(member->list == list);
  XR_ASSERT(node->list != list);
  if (list->last == member) {
    XR_ASSERT(member->next == nullptr);
    link_last(list, node);
    return;
  }
  XR_ASSERT(node->list == nullptr);
  XR_ASSERT(member->next != nullptr);
  node->next = member->next;
  node->prev = member;
  member->next->prev = node;
  member->next = node;
  node->list = list;
}

void list_remove(list_t* list, list_node_t* node) {
  XR_ASSERT(node != nullptr && node->list == list);
  if (node->prev)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->last = node->prev;
  node->list = nullptr;
}

// The first node that holds an object, passing the markers of open passes.
static list_node_t* first_object_node(const list_t* list) {
  for (list_node_t* n = list->first; n; n = n->next)
    if (n->object) return n;
  return nullptr;
}

void* list_pop(list_t* list) {
  // Markers belong to the passes open over the list: they stay where they
  // are, and the first object is what leaves.
  list_node_t* node = first_object_node(list);
  if (!node) return nullptr;
  list_remove(list, node);
  return node->object;
}

void list_move_all(list_t* source, list_t* target) {
  // A list moved into itself stays as it is: appending each node to the
  // list it walks would walk it for ever.
  if (source == target) return;
  // The objects move; the markers of the source's open passes stay behind
  // (then over an empty bracket), so each pass still finds its markers in
  // its own list.
  list_node_t* node = source->first;
  while (node) {
    list_node_t* next = node->next;
    if (node->object) {
      list_remove(source, node);
      link_last(target, node);
    }
    node = next;
  }
}

void* list_first_object(const list_t* list) {
  list_node_t* n = first_object_node(list);
  return n ? n->object : nullptr;
}

void* list_last_object(const list_t* list) {
  for (list_node_t* n = list->last; n; n = n->prev)
    if (n->object) return n->object;
  return nullptr;
}

void prio_queue_init(prio_queue_t* queue) {
  list_init(&queue->list);
  for (int i = 0; i < PRIO_QUEUE_LEVELS; ++i) {
    list_node_init(&queue->start[i], nullptr);
    list_node_init(&queue->end[i], nullptr);
  }
}

int prio_queue_mark(prio_queue_t* queue) {
  if (!queue->list.first) return -1;
  int level = 0;
  while (level < PRIO_QUEUE_LEVELS && queue->start[level].list) ++level;
  XR_ASSERT(level < PRIO_QUEUE_LEVELS);
  link_first(&queue->list, &queue->start[level]);
  link_last(&queue->list, &queue->end[level]);
  return level;
}

void prio_queue_unmark(prio_queue_t* queue, int level) {
  if (level == -1) return;
  XR_ASSERT(level >= 0 && level < PRIO_QUEUE_LEVELS);
  list_remove(&queue->list, &queue->start[level]);
  list_remove(&queue->list, &queue->end[level]);
}

void* prio_queue_next(prio_queue_t* queue, int level) {
  if (level == -1) return nullptr;
  XR_ASSERT(level >= 0 && level < PRIO_QUEUE_LEVELS);
  list_node_t* start = &queue->start[level];
  list_node_t* end = &queue->end[level];
  XR_ASSERT(start->list == &queue->list);
  for (list_node_t* n = start->next; n && n != end; n = n->next) {
    if (!n->object) continue;
    // Move the start marker behind the found node: the next call resumes there.
    list_remove(&queue->list, start);
    list_insert_after(&queue->list, n, start);
    return n->object;
  }
  return nullptr;
}
