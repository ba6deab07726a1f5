// Intrusive doubly-linked list and the marker queue over it.
//
// A list_node_t lives inside the record it links and points back to it
// (object), so linking allocates nothing; the list owns nothing. Each node
// remembers the list it is in, and every operation checks that: a broken check
// is a programming error and ends the process through the assertion path
// (common/base/log.h). A node with a null object is a marker: the marker queue links
// markers, the object lookups skip them.
//
// The lists take no lock; each user guards its list with its own lock.
#pragma once

struct list_t;

struct list_node_t {
  list_node_t* next;
  list_node_t* prev;
  list_t* list;    // the list the node is in, null when in none
  void* object;    // the record containing the node; null for a marker
};

struct list_t {
  list_node_t* first;
  list_node_t* last;
};

// Number of independent passes a marker queue offers (levels 0..3).
constexpr int PRIO_QUEUE_LEVELS = 4;

// A list with up to four open passes; a level is open while its start marker
// is linked. A pass sees the objects that were in the list when it began.
struct prio_queue_t {
  list_t list;
  list_node_t start[PRIO_QUEUE_LEVELS];
  list_node_t end[PRIO_QUEUE_LEVELS];
};

void list_init(list_t* list);
void list_node_init(list_node_t* node, void* object);

void list_append(list_t* list, list_node_t* node);
void list_prepend(list_t* list, list_node_t* node);
void list_insert_before(list_t* list, list_node_t* member, list_node_t* node);
void list_insert_after(list_t* list, list_node_t* member, list_node_t* node);

// Unlinks the node and clears its list field. Its next and prev keep their old
// values: after a remove only the list field tells whether a node is linked.
void list_remove(list_t* list, list_node_t* node);

// Removes the first node that holds an object and returns the object; null
// when the list holds no object. Markers of open passes stay linked.
void* list_pop(list_t* list);

// Moves every object node of source, in order, to the end of target; the
// markers of passes open over source stay in source. A list moved into
// itself stays as it is.
void list_move_all(list_t* source, list_t* target);

// Object of the first (last) node that is not a marker, or null.
void* list_first_object(const list_t* list);
void* list_last_object(const list_t* list);

void prio_queue_init(prio_queue_t* queue);
// Opens the lowest free level over the present contents and returns it; -1 for
// an empty list. A fifth open level ends the process.
int prio_queue_mark(prio_queue_t* queue);
// Closes a level; -1 is ignored. Any other value outside 0..3, or a level that
// is not open, ends the process.
void prio_queue_unmark(prio_queue_t* queue, int level);
// Next object of the level's pass, or null at its end (and for level -1). A
// level outside -1..3 or one that is not open ends the process.
void* prio_queue_next(prio_queue_t* queue, int level);
