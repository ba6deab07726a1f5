// Library message boxes routed to the program's prompter on the GUI thread.
#include "programs/qtcommon/msgbox_sink.h"

#include <QCoreApplication>
#include <QThread>

namespace xrqt {

int PrompterMessageBoxSink::show(HWND, const char* caption, const char* text, UINT type) {
  QString c = QString::fromLocal8Bit(caption ? caption : "");
  QString t = QString::fromLocal8Bit(text ? text : "");
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread())
    return prompter_->show(nullptr, c, t, type);
  int answer = IDCANCEL;
  QMetaObject::invokeMethod(
      app, [&] { answer = prompter_->show(nullptr, c, t, type); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace xrqt
