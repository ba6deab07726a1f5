/*
 * Exercises the intrusive doubly linked list and the marker-based pass queue built on it. ListTest
 * gives each test an empty list and five Items whose nodes point back at their Item. values()
 * reads the list front to back and checks every link against a walk from back to front.
 * PrioQueueTest fills the queue's own list with the same Items, and next() turns each object a
 * pass visits into its value, or -1 when the pass has ended. The death tests check that each
 * broken list or level invariant ends the process with its assertion text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/base/list.h"

namespace {

// SetUp sets each node's object pointer to its own Item, so a walk can map any node back to a
// value.
struct Item {
  int value;
  list_node_t node;
};

class ListTest : public testing::Test {
 protected:
  // Nodes start initialised but unlinked, so each test links only the ones it needs.
  void SetUp() override {
    list_init(&list);
    for (int i = 0; i < 5; ++i) {
      items[i].value = i;
      list_node_init(&items[i].node, &items[i]);
    }
  }
  // Values front to back, checked against the walk back to front and the
  // list fields of every node.
  std::vector<int> values() {
    std::vector<int> fwd, back;
    const list_node_t* prev = nullptr;
    for (list_node_t* n = list.first; n; n = n->next) {
      EXPECT_EQ(n->prev, prev);
      EXPECT_EQ(n->list, &list);
      prev = n;
      // A null object marks a marker node of the queue: it is link-checked but left out of the
      // values.
      if (n->object) fwd.push_back(static_cast<Item*>(n->object)->value);
    }
    // After the forward walk, prev is the tail, so a mismatch here means the tail pointer is
    // stale.
    EXPECT_EQ(list.last, prev);
    // Inserting at the front while walking backwards rebuilds front-to-back order, so the result
    // is comparable with fwd.
    for (list_node_t* n = list.last; n; n = n->prev)
      if (n->object) back.insert(back.begin(), static_cast<Item*>(n->object)->value);
    EXPECT_EQ(fwd, back);
    return fwd;
  }
  list_t list;
  Item items[5];
};

TEST_F(ListTest, AppendPrependAndRemoveKeepBothDirectionsConsistent) {
  list_append(&list, &items[1].node);
  list_append(&list, &items[2].node);
  list_prepend(&list, &items[0].node);
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 2}));

  list_remove(&list, &items[1].node);
  EXPECT_EQ(values(), (std::vector<int>{0, 2}));
  // The neighbours of the removed node are joined directly.
  EXPECT_EQ(items[0].node.next, &items[2].node);
  EXPECT_EQ(items[2].node.prev, &items[0].node);
  // The removed node is out of the list but keeps its stale links.
  EXPECT_EQ(items[1].node.list, nullptr);
  EXPECT_EQ(items[1].node.next, &items[2].node);
  EXPECT_EQ(items[1].node.prev, &items[0].node);

  list_remove(&list, &items[0].node);
  list_remove(&list, &items[2].node);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);

  // A removed node can be linked again.
  list_append(&list, &items[1].node);
  EXPECT_EQ(values(), (std::vector<int>{1}));
  // Relinking overwrites the stale links, so a node appended to an empty list has neither
  // neighbour.
  EXPECT_EQ(items[1].node.next, nullptr);
  EXPECT_EQ(items[1].node.prev, nullptr);
}

TEST_F(ListTest, InsertBeforeAndAfterAtEndsAndInTheMiddle) {
  list_append(&list, &items[2].node);
  // Inserting before the first node must move list.first, and inserting after the last must move
  // list.last, as checked below.
  list_insert_before(&list, &items[2].node, &items[0].node);  // new first
  list_insert_after(&list, &items[2].node, &items[4].node);   // new last
  list_insert_after(&list, &items[0].node, &items[1].node);   // middle
  list_insert_before(&list, &items[4].node, &items[3].node);  // middle
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.first, &items[0].node);
  EXPECT_EQ(list.last, &items[4].node);
}

TEST_F(ListTest, PopAndMoveAllKeepOrder) {
  // Popping an empty list gives null rather than failing.
  EXPECT_EQ(list_pop(&list), nullptr);
  for (int i = 0; i < 3; ++i) list_append(&list, &items[i].node);
  list_t other;
  list_init(&other);
  list_append(&other, &items[3].node);
  // The source's nodes go after the target's: other held 3, so popping gives 3, 0, 1, 2 and the
  // source is left empty.
  list_move_all(&list, &other);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  std::vector<int> got;
  while (void* obj = list_pop(&other)) got.push_back(static_cast<Item*>(obj)->value);
  EXPECT_EQ(got, (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(other.first, nullptr);
  // A popped node's list field is cleared, so it can be linked again.
  EXPECT_EQ(items[2].node.list, nullptr);
}

TEST_F(ListTest, ObjectLookupsSkipMarkers) {
  list_node_t m1, m2;
  list_node_init(&m1, nullptr);
  list_node_init(&m2, nullptr);
  EXPECT_EQ(list_first_object(&list), nullptr);
  list_append(&list, &items[1].node);
  list_insert_before(&list, &items[1].node, &m1);
  list_insert_after(&list, &items[1].node, &m2);
  list_insert_after(&list, &m1, &items[0].node);  // m1, 0, 1, m2
  // Markers have a null object, so both lookups skip m1 and m2 at the ends.
  EXPECT_EQ(list_first_object(&list), &items[0]);
  EXPECT_EQ(list_last_object(&list), &items[1]);
  list_remove(&list, &items[0].node);
  list_remove(&list, &items[1].node);
  EXPECT_EQ(list.first, &m1);
  // With only markers left, both lookups give null even though list.first is not null.
  EXPECT_EQ(list_first_object(&list), nullptr);
  EXPECT_EQ(list_last_object(&list), nullptr);
}

using ListDeathTest = ListTest;

TEST_F(ListDeathTest, BrokenInvariantsEndTheProcess) {
  list_t other;
  list_init(&other);
  list_node_t marker;
  list_node_init(&marker, nullptr);
  // Append and prepend take only nodes that carry an object; markers go in through insert_before
  // or insert_after.
  EXPECT_DEATH(list_append(&list, &marker), "ASSERT failed \"node->object != nullptr\" file list");
  EXPECT_DEATH(list_prepend(&list, &marker), "ASSERT failed ");

  list_append(&list, &items[0].node);
  list_append(&other, &items[1].node);
  // Removing or inserting through a list the node is not in.
  EXPECT_DEATH(list_remove(&other, &items[0].node), "ASSERT failed \"node != nullptr && node->list == list\"");
  // The anchor, items[1], is linked into other and not into list.
  EXPECT_DEATH(list_insert_after(&list, &items[1].node, &items[2].node), "ASSERT failed ");
  EXPECT_DEATH(list_insert_before(&list, nullptr, &items[2].node), "ASSERT failed ");
  // A node already in this list, or linked into another one.
  EXPECT_DEATH(list_insert_after(&list, &items[0].node, &items[0].node), "ASSERT failed ");
  // The new node is linked into other.
  EXPECT_DEATH(list_insert_before(&list, &items[0].node, &items[1].node), "ASSERT failed ");
  EXPECT_DEATH(list_append(&list, &items[0].node), "ASSERT failed ");
  // A first member that claims a predecessor.
  items[0].node.prev = &items[3].node;
  EXPECT_DEATH(list_insert_before(&list, &items[0].node, &items[2].node), "ASSERT failed \"member->prev == nullptr\"");
}

class PrioQueueTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    prio_queue_init(&q);
  }
  void fill(int n) {
    // Objects go straight into the queue's list; a pass sees only what is there when it is marked.
    for (int i = 0; i < n; ++i) list_append(&q.list, &items[i].node);
  }
  int next(int level) {
    void* obj = prio_queue_next(&q, level);
    return obj ? static_cast<Item*>(obj)->value : -1;
  }
  prio_queue_t q;
};

TEST_F(PrioQueueTest, PassSeesOnlyTheContentsAtMarkTime) {
  // With nothing in the queue, mark gives -1, and next and unmark both accept -1 as a level.
  EXPECT_EQ(prio_queue_mark(&q), -1);
  EXPECT_EQ(prio_queue_next(&q, -1), nullptr);
  prio_queue_unmark(&q, -1);

  fill(3);
  int level = prio_queue_mark(&q);
  // Levels are handed out lowest free first, starting at 0.
  EXPECT_EQ(level, 0);
  list_append(&q.list, &items[3].node);  // after the mark: not visited
  EXPECT_EQ(next(level), 0);
  EXPECT_EQ(next(level), 1);
  EXPECT_EQ(next(level), 2);
  EXPECT_EQ(next(level), -1);
  // A pass that has ended keeps returning null.
  EXPECT_EQ(next(level), -1);
  // The objects stay in the list.
  EXPECT_EQ(list_first_object(&q.list), &items[0]);
  // Unmarking unlinks this level's start and end markers and leaves every object, including the
  // one appended after the mark.
  prio_queue_unmark(&q, level);
  EXPECT_EQ(q.start[0].list, nullptr);
  EXPECT_EQ(q.end[0].list, nullptr);
  EXPECT_EQ(q.list.first, &items[0].node);
  EXPECT_EQ(q.list.last, &items[3].node);
}

TEST_F(PrioQueueTest, LevelsAreIndependentAndReusable) {
  fill(2);
  int a = prio_queue_mark(&q);
  EXPECT_EQ(next(a), 0);
  list_append(&q.list, &items[2].node);
  int b = prio_queue_mark(&q);
  EXPECT_EQ(b, 1);
  // Level b starts from the head again, whatever position a has reached.
  EXPECT_EQ(next(b), 0);
  EXPECT_EQ(next(a), 1);
  EXPECT_EQ(next(a), -1);  // item 2 came after a's mark
  EXPECT_EQ(next(b), 1);
  // An object removed during a pass is simply not seen.
  list_remove(&q.list, &items[2].node);
  EXPECT_EQ(next(b), -1);
  prio_queue_unmark(&q, a);
  // Level 0 is free again, so the next mark reuses it while b keeps level 1.
  EXPECT_EQ(prio_queue_mark(&q), 0);  // lowest free level again
}

// Taking objects out of a list with passes open: the markers stay with
// their passes, which go on over what is left.
TEST_F(PrioQueueTest, PopAndMoveAllWithAPassOpen) {
  fill(3);
  int a = prio_queue_mark(&q);
  EXPECT_EQ(next(a), 0);
  int b = prio_queue_mark(&q);  // a's start marker now follows item 0
  // Pop gives the first object, skipping the markers ahead of it, and leaves those markers in the
  // list.
  void* popped = list_pop(&q.list);
  ASSERT_EQ(popped, &items[0]) << "a marker was popped";
  EXPECT_EQ(q.start[a].list, &q.list);
  EXPECT_EQ(q.start[b].list, &q.list);
  EXPECT_EQ(next(b), 1);
  EXPECT_EQ(next(a), 1);
  ASSERT_EQ(list_pop(&q.list), &items[1]);
  EXPECT_EQ(next(a), 2);
  EXPECT_EQ(next(b), 2);
  EXPECT_EQ(next(a), -1);

  // Moving every object out leaves the passes open, over nothing.
  list_t other;
  list_init(&other);
  list_append(&q.list, &items[3].node);
  // Only the objects move; the markers of both passes stay in q.list, as checked below.
  list_move_all(&q.list, &other);
  EXPECT_EQ(list_first_object(&q.list), nullptr);
  EXPECT_EQ(q.start[a].list, &q.list);
  EXPECT_EQ(q.end[b].list, &q.list);
  EXPECT_EQ(next(b), -1);
  ASSERT_EQ(list_pop(&other), &items[2]);
  ASSERT_EQ(list_pop(&other), &items[3]);
  EXPECT_EQ(list_pop(&other), nullptr);
  EXPECT_EQ(list_pop(&q.list), nullptr);  // only markers are left
  prio_queue_unmark(&q, a);
  prio_queue_unmark(&q, b);
  // Unmarking both levels removes the last markers, so the list is empty again.
  EXPECT_EQ(q.list.first, nullptr);
  EXPECT_EQ(q.list.last, nullptr);
}

using PrioQueueDeathTest = PrioQueueTest;

TEST_F(PrioQueueDeathTest, FifthMarkAndBadLevelsEndTheProcess) {
  fill(1);
  // Four marks succeed here, so the fifth exceeds the level bound named in the message.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(prio_queue_mark(&q), i);
  EXPECT_DEATH(prio_queue_mark(&q), "ASSERT failed \"level < PRIO_QUEUE_LEVELS\"");
  EXPECT_DEATH(prio_queue_unmark(&q, 4), "ASSERT failed ");
  // Of the negative levels, only -1, the level of an empty pass, is accepted.
  EXPECT_DEATH(prio_queue_next(&q, -2), "ASSERT failed ");
}

}  // namespace
