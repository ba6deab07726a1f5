// The editor's answer to a change made on disk by another process: the
// working list is written over the change the user was asked about, and
// over nothing newer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fsmlist/fsmlist.h"
#include "fsmlistdlg.h"
#include "resource.h"
#include "support/test_env.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace {

// The application, made on first use and deleted when the tests end, so the
// font machinery under it lets go of what it holds.
QApplication* g_app = nullptr;
class AppEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};
testing::Environment* const kAppEnvironment = testing::AddGlobalTestEnvironment(new AppEnvironment);

QApplication* app() {
  static int argc = 1;
  static char name[] = "overwrite_window_test";
  static char* argv[] = {name, nullptr};
  if (!g_app) g_app = new QApplication(argc, argv);
  return g_app;
}

// Answers every box from the test; records the captions.
class ScriptedPrompter : public xrqt::Prompter {
 public:
  std::function<int(const QString& caption)> answer;
  std::vector<QString> captions;
  int show(QWidget*, const QString& caption, const QString&, unsigned type) override {
    captions.push_back(caption);
    if (answer) return answer(caption);
    return winsim::message_box_default_answer(type);
  }
};

std::string config_host(const std::string& leaf) {
  return winsim::host_path(xrfs_test::install_root() + "/config/" + leaf);
}

void write_file(const std::string& leaf, const std::string& text) {
  std::ofstream(config_host(leaf), std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const std::string& leaf) {
  std::ifstream f(config_host(leaf), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool listed(const char* name) {
  FsmList* list = nullptr;
  if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return false;
  FsmListItem item;
  bool found = FsmListFind(list, name, &item) == 0;
  FsmListClose(&list, 0);
  return found;
}

void select_row(QTreeWidget* tree, const QString& text) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == text) {
      tree->clearSelection();
      tree->topLevelItem(i)->setSelected(true);
      return;
    }
  FAIL() << "no row " << text.toStdString();
}

// How the working list comes to be written after the question: by the Save
// command, by the redisplay that follows the change, or by "Yes" to saving
// when the window closes.
enum class Way { Save, Refresh, Close };

}  // namespace

// An administrator toggles fs2 on in the editor; meanwhile the wizard lists
// fsA. The editor asks whether to discard or overwrite; while the question
// is up (it waits for the user without end), the wizard lists fsB. The user
// answers "No" (overwrite the change he was told of). fsB, added after the
// question was asked, is lost without a word: the editor writes its list
// over a file it never compared, let alone showed.
TEST(FsmListEditorOverwrite, ChangeMadeWhileTheQuestionIsUpIsNotLostSilently) {
  app();
  for (Way way : {Way::Save, Way::Refresh, Way::Close}) {
    SCOPED_TRACE(way == Way::Save ? "Save command" : way == Way::Refresh ? "Refresh" : "Close");
    write_file("fsmlist", "fs1\r\n");
    write_file("fs1.cfg", "x\n");
    write_file("fs2.cfg", "x\n");
    ScriptedPrompter prompter;
    FsmListDlgEnv env;
    env.prompter = &prompter;
    {
      CXrNtFsmListDlg dlg(env);
      select_row(dlg.listControl(), QStringLiteral("fs2"));
      dlg.OnCommand(ID_ACTION_TOGGLE);
      ASSERT_EQ(FsmListModified(dlg.model()), 1);

      ASSERT_EQ(FsmListAddIfAbsent("fsA"), 0);  // the change the user is asked about
      int asked = 0;
      prompter.answer = [&](const QString& caption) {
        if (caption == QStringLiteral("Warning fsmlist Changed") && asked++ == 0) {
          // Another process, while the box is up.
          EXPECT_EQ(FsmListAddIfAbsent("fsB"), 0);
          return IDNO;
        }
        if (caption == QStringLiteral("Warning fsmlist Changed")) return IDNO;
        if (caption == QStringLiteral("FSM List Save")) return IDYES;  // "Save changes?"
        return IDOK;
      };
      if (way == Way::Close)
        dlg.reject();
      else
        dlg.OnCommand(way == Way::Save ? ID_FILE_SAVE : ID_VIEW_REFRESH);
      ASSERT_GE(asked, 1);
      prompter.answer = nullptr;

      EXPECT_TRUE(listed("fs2")) << read_file("fsmlist");
      // fsB was never shown to the user nor reported: it must still be there,
      // or the user must have been asked about it.
      EXPECT_TRUE(listed("fsB") || asked >= 2)
          << "fsB lost without a question; file now: " << read_file("fsmlist");
    }
  }
  for (const char* leaf : {"fsmlist", "fs1.cfg", "fs2.cfg"}) std::remove(config_host(leaf).c_str());
}
