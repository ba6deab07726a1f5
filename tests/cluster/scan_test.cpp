// The client configuration program's scan against the primary name server of
// the three-host cluster.
#include <QLineEdit>
#include <QTreeWidgetItem>

#include "cluster_fixture.h"
#include "common/startup/root.h"
#include "mountcfg/regval.h"
#include "programs/xrntclnt2/clntcfg_ids.h"
#include "programs/xrntclnt2/drvlistdlg.h"
#include "programs/xrntclnt2/qt_env.h"

namespace cluster_test {
namespace {

// The port mapper that FsmPortMapperIp names is the primary's, on another
// host: its name server lists the FSMs of all three hosts, and the dialog
// shows one row for each.
TEST_F(ClusterTest, ClientProgramScanListsTheFsmsOfAllThreeHosts) {
  start_host(kA, with_fs("alpha", true));
  start_host(kB, with_fs("beta", true));
  start_host(kC, with_fs("gamma", true));
  ASSERT_EQ(RegWriteString(0, XRFS_PRODUCT_KEY, "FsmPortMapperIp", host_address(kA).c_str()), 0);
  qt_application();
  ClntProgram program;
  CDrvListDlg dlg(program.env());
  // The dialog's first scan, then a refresh that shows what it found.
  ASSERT_TRUE(process_events_until([&] { return !dlg.scan_held(); }, 10000));
  EXPECT_TRUE(dlg.status_line()->text().startsWith(QStringLiteral("Scan found 3 file systems @")))
      << dlg.status_line()->text().toStdString();
  dlg.OnCommand(ID_CMD_REFRESH);
  for (const char* name : {"alpha", "beta", "gamma"})
    EXPECT_NE(dlg.row_of(QString::fromLatin1(name)), nullptr) << name;
  ASSERT_TRUE(process_events_until([&] { return !dlg.scan_held(); }, 10000));
  EXPECT_EQ(peer(kA).journal().count(xrpeer::Channel::NameServer, 36), 8u)
      << "two scans of three entries and the end of the list";
}

}  // namespace
}  // namespace cluster_test
