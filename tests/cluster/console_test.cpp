// The console's start, activate and stop dialog with the primary name server
// on one host and the FSMs on two others.
#include <QLineEdit>

#include "cluster_fixture.h"
#include "libhyadmin/hyadmin.h"
#include "programs/xradmin/admin_api.h"
#include "programs/xradmin/console_dialogs.h"
#include "programs/xradmin/console_state.h"
#include "programs/xradmin/controls.h"
#include "programs/xradmin/qt_env.h"
#include "programs/xradmin/resource.h"

namespace cluster_test {
namespace {

// Each start reaches the host typed into the dialog and the console's FSM is
// the one the primary lists on that host (not a namesake on another); the
// activation waits for C's FSM to be the active one; the stop, whatever host
// is typed, goes to C, which runs it.
TEST_F(ClusterTest, ConsoleDialogStartsActivatesAndStopsOnOtherHosts) {
  start_host(kA, {});
  start_host(kB, with_fs("shared", false, false));
  start_host(kC, with_fs("shared", false, false));
  qt_application();
  RealAdminApi api;
  QtConsolePrompter prompter;
  QtConsoleDialogs dialogs;
  SteadyConsoleClock clock;
  DesktopHelpOpener help;
  ConsoleEnv env{&api, &prompter, &dialogs, &clock, &help};
  ConsoleState state;
  state.console_host = host_address(kA);

  auto run = [&](int mode, const std::string& host) {
    FsNameDialog d(env, state, mode, nullptr);
    find_control<QLineEdit>(&d, IDC_FSNAME)->setText(QStringLiteral("shared"));
    find_control<QLineEdit>(&d, IDC_HOST)->setText(QString::fromStdString(host));
    d.on_ok();
    return d.result();
  };
  auto current_host = [&] {
    char out[256] = "";
    if (state.current_fsm < 0 || HYAdmin_FSMHostname(state.current_fsm, out) != 0) return std::string();
    return std::string(out);
  };
  const std::string b = host_address(kB), c = host_address(kC);

  EXPECT_EQ(run(FS_MODE_START, b), IDC_OK);
  EXPECT_EQ(current_host(), b);
  // shared runs on B too: the FSM started on C is the one made current.
  EXPECT_EQ(run(FS_MODE_START, c), IDC_OK);
  EXPECT_EQ(current_host(), c);
  EXPECT_EQ(received(kB, 2052), std::vector<std::string>{"shared"});
  EXPECT_EQ(received(kC, 2052), std::vector<std::string>{"shared"});

  EXPECT_EQ(run(FS_MODE_ACTIVATE, c), IDC_OK);
  EXPECT_EQ(current_host(), c);

  EXPECT_EQ(run(FS_MODE_STOP, b), IDC_OK);
  EXPECT_EQ(state.current_fsm, -1);
  EXPECT_EQ(received(kC, 2053), std::vector<std::string>{"shared"});
  EXPECT_TRUE(received(kB, 2053).empty());
  EXPECT_TRUE(received(kA, 2053).empty());
}

}  // namespace
}  // namespace cluster_test
