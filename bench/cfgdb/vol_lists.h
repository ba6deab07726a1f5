// Shared by the benchmarks of the client program's file-system list: a
// volume list of configured file systems made in memory (as the load of the
// configured file systems returns it), and a copy of one. Each ends the
// program when memory runs out.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "mountcfg/fsstatus.h"
#include "mountcfg/mntargs.h"

namespace cfgdb_bench {

[[noreturn]] inline void vol_lists_fail(const char* what) {
  fprintf(stderr, "%s: out of memory\n", what);
  exit(1);
}

// That many configured file systems, "fs00000" on, each on its own folder
// under C:\Mount, none mounted.
inline VolList* configured_list(int systems) {
  VolList* list = VolListNew();
  if (!list) vol_lists_fail("a list");
  VolNode** tail = &list->first;
  for (int i = 0; i < systems; ++i) {
    VolNode* n = VolNodeNew();
    FsStatus* st = nullptr;
    if (!n || FsStatusNew(&st) != 0 || !(st->mntargs = MntArgsNew())) vol_lists_fail("a node");
    snprintf(st->name, sizeof st->name, "fs%05d", i);
    snprintf(st->mntargs->fsname, sizeof st->mntargs->fsname, "fs%05d", i);
    snprintf(st->mntargs->mntpoint, sizeof st->mntargs->mntpoint, "C:\\Mount\\fs%05d", i);
    n->status = st;
    *tail = n;
    tail = &n->next;
  }
  return list;
}

inline VolList* copy_list(const VolList* from) {
  VolList* to = VolListNew();
  if (!to) vol_lists_fail("a list");
  VolNode** tail = &to->first;
  for (const VolNode* n = from->first; n; n = n->next) {
    VolNode* c = VolNodeNew();
    FsStatus* st = nullptr;
    if (!c || FsStatusNew(&st) != 0) vol_lists_fail("a node");
    *st = *n->status;
    st->mntargs = n->status->mntargs ? MntArgsDup(n->status->mntargs) : nullptr;
    c->status = st;
    *tail = c;
    tail = &c->next;
  }
  return to;
}

}  // namespace cfgdb_bench
