// The client program's mount properties sheet (offscreen) on a client with
// 100 and 1,000 configured file systems, each on its own folder under
// C:\Mount (the folders there): opening the sheet of one more file system
// (its Mount Point page fills the drive list) and choosing a drive (which
// fills it again), against the library's work the page asks for as often
// (adding every other volume and drive to the list of configured file
// systems), in the same run. It holds within 5x (the sheet's own windows
// cost most at the smaller size), and its time grows at most 12 times for
// 10 times the file systems (linear: a drive letter is compared
// without reading any folder, and each folder is read once per comparison
// pass). The list of configured file systems is read from the mount store
// once per size and handed to each fill as a copy: the store's own walk is
// not the page's work.
#include <QApplication>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/cfgdb/bench_root.h"
#include "bench/harness/bench_table.h"
#include "mntargs_mntpnt.h"
#include "mntargs_sheet.h"
#include "mountcfg/fslist.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "winsim/paths.h"

namespace {

// No box is expected: one means the run went wrong.
class NoBoxes : public xrqt::Prompter {
 public:
  int show(QWidget*, const QString& caption, const QString& text, unsigned) override {
    fprintf(stderr, "unexpected box \"%s\": %s\n", qPrintable(caption), qPrintable(text));
    exit(1);
  }
};

void fail(const char* what, int status) {
  fprintf(stderr, "%s: status %d\n", what, status);
  exit(1);
}

// Configures the file systems from..to-1 on C:\Mount\<name>, and makes the
// folders.
void add_file_systems(int from, int to) {
  for (int i = from; i < to; ++i) {
    char name[32];
    snprintf(name, sizeof name, "fs%05d", i);
    MntArgs* r = MntArgsNew();
    if (!r) fail("a record", 12);
    snprintf(r->fsname, sizeof r->fsname, "%s", name);
    snprintf(r->fsdispname, sizeof r->fsdispname, "%s", name);
    snprintf(r->mntpoint, sizeof r->mntpoint, "C:\\Mount\\%s", name);
    snprintf(r->fstab_key, sizeof r->fstab_key, "%s", name);
    uint64_t all = MNTMASK_ALL;
    int rc = FstabWriteMntArgs(r, &all);
    MntArgsFree(&r);
    if (rc != 0) fail("configuring", rc);
    std::error_code ec;
    std::filesystem::create_directories(winsim::host_path(std::string("C:\\Mount\\") + name), ec);
    if (ec) fail("a mount folder", 1);
  }
}

// A copy of a volume list, each node's status and record its own.
VolList* copy_list(const VolList* from) {
  VolList* to = VolListNew();
  if (!to) fail("a list", 12);
  for (const VolNode* n = from->first; n; n = n->next) {
    VolNode* c = VolNodeNew();
    FsStatus* st = nullptr;
    if (!c || FsStatusNew(&st) != 0) fail("a node", 12);
    if (n->status) {
      *st = *n->status;
      st->mntargs = n->status->mntargs ? MntArgsDup(n->status->mntargs) : nullptr;
    }
    c->status = st;
    VolListAppend(to, c);
  }
  return to;
}

// The library's calls, but for the configured file systems, which are the
// list read once (a copy for each fill).
class PreparedSystem : public ClntSystem {
 public:
  int load_configured(VolList** out) override {
    *out = copy_list(configured);
    return 0;
  }
  VolList* configured = nullptr;
};

// Milliseconds of the sheet of an unconfigured file system: opened (the
// Mount Point page fills its drive list), a free drive chosen (filled
// again), closed.
double sheet_ms(const ClntCfgEnv& env) {
  FsList* list = FsListCreate();
  FsStatus* st = nullptr;
  FsListEntry* entry = nullptr;
  if (!list || FsStatusQuery("fsnew", &st) != 0 || FsListAdd(list, &st, &entry) != 0)
    fail("the list entry", 12);
  const double t0 = xrbench::now_seconds();
  {
    CMntArgsEditDlg sheet(entry, nullptr, env);
    QCoreApplication::processEvents();
    auto* page = static_cast<CMntArgsPropMntPnt*>(sheet.page(CMntArgsEditDlg::PAGE_MNTPNT));
    const auto found = page->drive_list()->findItems(QStringLiteral("D:"), Qt::MatchExactly);
    if (found.size() != 1) fail("the drive list has no row D:", 1);
    page->drive_list()->setCurrentItem(found.front());
    if (QByteArray(entry->work->mntpoint) != "D:") fail("the chosen drive", 1);
  }
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  FsListRelease(list, &entry, __FILE__, __LINE__);
  FsListDestroy(&list);
  return ms;
}

// Milliseconds of the library's work of the two fills: a copy of the
// configured file systems completed with every other volume and drive.
double volume_list_ms(const VolList* configured) {
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < 2; ++i) {
    VolList* vols = copy_list(configured);
    int rc = VolListBuildAll(vols);
    VolListFree(&vols);
    if (rc != 0) fail("the volume list", rc);
  }
  return (xrbench::now_seconds() - t0) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  xrbench::ScratchDir dir("cfgdb_mntsheet");
  cfgdb_bench::private_root(dir.path());
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  NoBoxes prompter;
  PreparedSystem system;
  ClntCfgEnv env;
  env.prompter = &prompter;
  env.system = &system;

  const std::vector<int> sizes = args.smoke ? std::vector<int>{10, 100} : std::vector<int>{100, 1000};
  std::vector<double> previous;
  bool holds = true;
  int configured = 0;
  for (int systems : sizes) {
    add_file_systems(configured, systems);
    configured = systems;
    VolListFree(&system.configured);
    if (int rc = VolListLoadConfigured(&system.configured)) fail("the configured file systems", rc);
    if (previous.empty()) sheet_ms(env);  // the first window of the process is no figure
    xrbench::Row row{"mount properties sheet: open and choose a drive at " +
                         std::to_string(systems) +
                         " configured file systems vs the library's volume list as often",
                     "ms", xrbench::Goal::AtMost, 5.0, {}, {}};
    xrbench::interleave(&row, args.reps, [&] { return sheet_ms(env); },
                        [&] { return volume_list_ms(system.configured); });
    holds = xrbench::print_row(row) && holds;
    if (!previous.empty()) {
      xrbench::Row g{"mount properties sheet: open and choose a drive at " +
                         std::to_string(systems) + " file systems vs " +
                         std::to_string(systems / 10) + " (10x file systems, linear)",
                     "ms", xrbench::Goal::AtMost, 12.0, row.ours, previous};
      holds = xrbench::print_row(g) && holds;
    }
    previous = row.ours;
  }
  VolListFree(&system.configured);
  return 0;
}
