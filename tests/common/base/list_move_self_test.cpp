// list_move_all ends for every pair of lists, the source given as its own
// target included: it either leaves the list as it was or ends the process as
// a broken invariant, never walks the list for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/list.h"

namespace {

TEST(ListMoveAll, IntoItselfEnds) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A generous limit: the move touches two nodes.
    alarm(30);
    int a = 1, b = 2;
    list_t list;
    list_init(&list);
    list_node_t na, nb;
    list_node_init(&na, &a);
    list_node_init(&nb, &b);
    list_append(&list, &na);
    list_append(&list, &nb);
    list_move_all(&list, &list);
    const bool intact = list_first_object(&list) == &a && list_last_object(&list) == &b;
    _exit(intact ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  const bool returned_intact = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool refused = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  EXPECT_TRUE(returned_intact || refused)
      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "the move never ended"
                                                               : "the list was changed");
}

}  // namespace
