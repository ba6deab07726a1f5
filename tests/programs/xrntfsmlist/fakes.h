// Fakes of the FSM list editor's environment for its dialog tests.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QString>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fsmlist_env.h"
#include "winsim/msgbox.h"

// Records every box and answers from a script (the default button when the
// script is empty).
class ScriptedPrompter : public FsmPrompter {
 public:
  struct Call {
    QString caption;
    QString text;
    unsigned type;
  };
  int show(QWidget*, const QString& caption, const QString& text, unsigned type) override {
    calls.push_back({caption, text, type});
    // What may happen while a real box runs its message loop.
    if (during_show) during_show();
    if (answers.empty()) return winsim::message_box_default_answer(type);
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  int count(const QString& text) const {
    int n = 0;
    for (const Call& c : calls) n += c.text == text ? 1 : 0;
    return n;
  }
  std::vector<Call> calls;
  std::deque<int> answers;
  std::function<void()> during_show;
};

// Records the modal dialogs asked for and closes them at once.
class FakeDialogs : public FsmChildDialogs {
 public:
  int run(QDialog* dialog) override {
    titles.push_back(dialog->windowTitle());
    if (auto* version = dialog->findChild<QLabel*>(QStringLiteral("c102")))
      versions.push_back(version->text());
    return 1;
  }
  std::vector<QString> titles;
  std::vector<QString> versions;
};

class FakeHelp : public FsmHelpOpener {
 public:
  int open(const std::string& path) override {
    paths.push_back(path);
    return code;
  }
  int code = 42;
  std::vector<std::string> paths;
};

// A watcher that runs no thread: tests say when it is running and fire its
// signals.
class FakeWatcher : public FsmFolderWatcher {
 public:
  int start(const std::string& folder) override {
    folders.push_back(folder);
    if (start_result == 0) is_running = true;
    return start_result;
  }
  bool running() const override { return is_running; }
  bool stop(int wait_ms) override {
    stops.push_back(wait_ms);
    is_running = false;
    return true;
  }
  void fire_changed() { emit changed(); }
  void fire_failed(const QString& text) { emit failed(text); }

  int start_result = 0;
  bool is_running = false;
  std::vector<std::string> folders;
  std::vector<int> stops;
};
