// libxrfs_demo_peek.so: the demo's look at an installed window program once
// it has started. Loaded into the program with LD_PRELOAD, it waits, from
// the moment the program's QApplication exists, until a window is shown
// (at most 10 s), then a moment longer, writes one line per visible
// top-level window to the file named by XRFS_DEMO_PEEK ("window TITLE" or,
// for a message box, "box TITLE: TEXT"), a picture of each beside it
// (<file>-<n>.png), and ends the program with exit code 0 without running
// its exit steps. Without XRFS_DEMO_PEEK it does nothing. The program itself
// is not changed and takes no option for it.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <unistd.h>

namespace {

QList<QWidget*> shown_windows() {
  QList<QWidget*> shown;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->width() > 0 && w->height() > 0) shown << w;
  return shown;
}

void write_and_end(const QString& file) {
  QFile out(file);
  if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    QTextStream text(&out);
    int n = 0;
    for (QWidget* w : shown_windows()) {
      if (auto* box = qobject_cast<QMessageBox*>(w))
        text << "box " << box->windowTitle() << ": " << box->text().simplified() << "\n";
      else
        text << "window " << w->windowTitle() << "\n";
      w->grab().save(QStringLiteral("%1-%2.png").arg(file).arg(++n), "PNG");
    }
  }
  out.close();
  _exit(0);
}

void peek_start() {
  const char* file = std::getenv("XRFS_DEMO_PEEK");
  if (!file || !*file || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  const QString path = QString::fromLocal8Bit(file);
  auto* timer = new QTimer(QCoreApplication::instance());
  auto* since = new QElapsedTimer;
  since->start();
  QObject::connect(timer, &QTimer::timeout, [timer, since, path] {
    static qint64 first_seen = -1;
    if (first_seen < 0 && !shown_windows().isEmpty()) first_seen = since->elapsed();
    // A moment after the first window, for the start to settle (a box it
    // shows, the list it fills).
    if ((first_seen >= 0 && since->elapsed() - first_seen > 1500) || since->elapsed() > 10000) {
      timer->stop();
      write_and_end(path);
    }
  });
  timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(peek_start)
