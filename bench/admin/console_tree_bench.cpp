// The administration console's window (offscreen) over a name server that
// lists 1,000 and 10,000 active FSMs: View, Refresh (the tree made again:
// an FSM node with its five child nodes for each, the disk-devices heading
// without disks), against the plain work of that tree: a plain tree control
// filled with the same nodes, texts and icons, in the same run. The library
// is an in-memory list here, so the figures are the window's own. It holds
// within 4x, and its time grows at most 15 times for 10 times the FSMs (a
// node costs the same however many there are: the tree's icons are made
// once, not for every node).
#include <QApplication>
#include <QStyle>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin_api.h"
#include "bench/harness/bench_table.h"
#include "console_env.h"
#include "console_window.h"
#include "resource.h"

namespace {

void fail(const char* what, int value) {
  fprintf(stderr, "%s: %d\n", what, value);
  exit(1);
}

// A name server on "localhost" that lists `fsms` active FSMs and nothing
// else; every other request fails.
class ListAdmin : public AdminApi {
 public:
  int fsms = 0;

  int init() override { return 0; }
  int ns_connect(const char* host, char*) override { return strcmp(host, "localhost") == 0 ? 1 : -1; }
  int ns_disconnect(int) override { return 0; }
  int ns_list_fsm(int, int ordinal, FsmEntry* out, char*) override {
    if (ordinal < 0 || ordinal >= fsms) return 6;  // the end of the list
    memset(out, 0, sizeof *out);
    snprintf(out->name, sizeof out->name, "fs%05d", ordinal);
    out->state = FSM_STATE_ACTIVE;
    out->ordinal = static_cast<uint32_t>(ordinal);
    return 0;
  }
  int ns_fsm_locate(int, const char*, int, FsmEntry*, char*) override { return -1; }
  int ns_fsm_locate_on_host(int, const char*, const char*, int, FsmEntry*, char*) override {
    return -1;
  }
  int ns_get_disks(int, int, int, DiskInfo*, int* got, int*, char*) override {
    *got = 0;
    return 6;
  }
  int fsm_start(int, const char*, const char*, char*) override { return -1; }
  int fsm_activate(int, const char*, const char*, char*) override { return -1; }
  int fsm_stop(int, const char*, unsigned, char*, FsmEntry*) override { return -1; }
  int fsm_connect(int, const FsmEntry*, char*) override { return -1; }
  int fsm_disconnect(int) override { return 0; }
  int fsm_handle_to_name(int, char*) override { return -1; }
  int fsm_hostname(int, char*) override { return -1; }
  int fsm_stat(int, FsmStat*) override { return -1; }
  int stripe_group_stat(int, int, StripeGroupInfo*) override { return -1; }
  int up_stripe_group(int, int) override { return -1; }
  int down_stripe_group(int, int) override { return -1; }
  int fsm_get_debug(int, uint32_t*) override { return -1; }
  int fsm_set_debug(int, const uint32_t*) override { return -1; }
  int qos_stat(int, int, QosInfo*) override { return -1; }
  int get_brls_state(int) override { return -1; }
  int get_quotas_state(int) override { return -1; }
  int set_quotas_state(int, int) override { return -1; }
  int get_user_quota(int, const char*, QuotaInfo*) override { return -1; }
  int get_group_quota(int, const char*, QuotaInfo*) override { return -1; }
  int set_user_quota(int, const char*, QuotaInfo*) override { return -1; }
  int set_group_quota(int, const char*, QuotaInfo*) override { return -1; }
  int get_client_list(int, std::vector<ClientInfo>*) override { return -1; }
  void failure_text(int, char* out) override { out[0] = '\0'; }
  char* host_from_ip(const uint8_t*, char* out) override {
    out[0] = '\0';
    return out;
  }
  int size_str(int64_t, char* number, char* unit) override {
    number[0] = unit[0] = '\0';
    return 0;
  }
};

// No box is expected: one means the run went wrong.
class NoBoxes : public xrqt::Prompter {
 public:
  int show(QWidget*, const QString& caption, const QString& text, unsigned) override {
    fprintf(stderr, "unexpected box \"%s\": %s\n", qPrintable(caption), qPrintable(text));
    exit(1);
  }
};

class NoDialogs : public xrqt::ChildDialogs {
 public:
  int run(QDialog*) override { return 0; }
};

class StillClock : public ConsoleClock {
 public:
  uint64_t now_ms() override { return 0; }
  void sleep_ms(unsigned) override {}
};

class NoHelp : public xrqt::HelpOpener {
 public:
  int open(const std::string&) override { return 42; }
};

// Milliseconds of View, Refresh on a window that shows the tree.
double refresh_ms(ConsoleWindow* win, int fsms) {
  const double t0 = xrbench::now_seconds();
  win->on_command(IDM_REFRESH);
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  QTreeWidgetItem* heading = win->tree()->topLevelItem(0)->child(0);
  if (heading->childCount() != fsms) fail("the console's FSM nodes", heading->childCount());
  return ms;
}

// Milliseconds of the plain work: a tree control with the same nodes, each
// with its text and one of the icons.
double plain_ms(int fsms) {
  const double t0 = xrbench::now_seconds();
  QStyle* style = QApplication::style();
  const QIcon icons[] = {style->standardIcon(QStyle::SP_ComputerIcon),
                         style->standardIcon(QStyle::SP_DirIcon),
                         style->standardIcon(QStyle::SP_DialogApplyButton),
                         style->standardIcon(QStyle::SP_FileDialogInfoView)};
  QTreeWidget tree;
  tree.setHeaderHidden(true);
  auto* root = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("Service")});
  root->setIcon(0, icons[0]);
  auto* heading = new QTreeWidgetItem(root, QStringList{QStringLiteral("File Systems")});
  heading->setIcon(0, icons[1]);
  const char* children[] = {"Stripe Groups", "Quotas", "QOS", "Clients", "Debug"};
  for (int i = 0; i < fsms; ++i) {
    char name[32];
    snprintf(name, sizeof name, "fs%05d", i);
    auto* fsm = new QTreeWidgetItem(heading, QStringList{QString::fromLatin1(name)});
    fsm->setIcon(0, icons[2]);
    for (const char* c : children) new QTreeWidgetItem(fsm, QStringList{QString::fromLatin1(c)});
    for (int k = 0; k < fsm->childCount(); ++k) fsm->child(k)->setIcon(0, icons[3]);
  }
  new QTreeWidgetItem(root, QStringList{QStringLiteral("Disk Devices")});
  const double ms = (xrbench::now_seconds() - t0) * 1e3;
  if (heading->childCount() != fsms) fail("the plain FSM nodes", heading->childCount());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  xrbench::ScratchDir dir("admin_console");
  setenv("XRFSROOT", (dir.path() + "/root").c_str(), 1);
  setenv("XRFS_HOST_DIR", (dir.path() + "/host").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  ListAdmin admin;
  NoBoxes prompter;
  NoDialogs dialogs;
  StillClock clock;
  NoHelp help;
  const ConsoleEnv env{&admin, &prompter, &dialogs, &clock, &help};

  const std::vector<int> sizes = args.smoke ? std::vector<int>{10, 100} : std::vector<int>{1000, 10000};
  std::vector<double> previous;
  bool holds = true;
  for (int fsms : sizes) {
    admin.fsms = fsms;
    ConsoleWindow win(env);
    win.startup();
    refresh_ms(&win, fsms);  // the first tree of the size is no figure
    xrbench::Row row{"console: View, Refresh with " + std::to_string(fsms) +
                         " active FSMs vs a plain tree of the same nodes",
                     "ms", xrbench::Goal::AtMost, 4.0, {}, {}};
    xrbench::interleave(&row, args.reps, [&] { return refresh_ms(&win, fsms); },
                        [&] { return plain_ms(fsms); });
    holds = xrbench::print_row(row) && holds;
    if (!previous.empty()) {
      xrbench::Row g{"console: View, Refresh with " + std::to_string(fsms) + " active FSMs vs " +
                         std::to_string(fsms / 10) + " (10x FSMs, linear)",
                     "ms", xrbench::Goal::AtMost, 15.0, row.ours, previous};
      holds = xrbench::print_row(g) && holds;
    }
    previous = row.ours;
  }
  return 0;
}
