// A Qt generic plugin for tests of the window programs as built: loaded into
// a program through QT_QPA_GENERIC_PLUGINS=xrfsboxwatch (with QT_PLUGIN_PATH
// naming the folder above "generic"), it reports every message box the
// program shows and answers it with its default button, so a program run
// under the offscreen platform can be driven to its end.
//
// Each box becomes one line on standard output:
//   BOX <title>|<text>|<icon>|<buttons>|<owner>
// with line breaks of the text written as "\n", the icon as "none",
// "information", "warning", "critical" or "question", the buttons as the
// hexadecimal QMessageBox::StandardButtons value and the owner as "none" or
// "owned". Other dialogs are reported as "DIALOG <title>" and rejected; a
// main window is reported as "WINDOW <title>" and left open.
// When XRFS_BOXWATCH_SHOTS names a folder, each box is also saved there as
// "box-<n>.png" (n from 1), a picture of the window as the user sees it.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDialog>
#include <QEvent>
#include <QGenericPlugin>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

const char* icon_name(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information: return "information";
    case QMessageBox::Warning: return "warning";
    case QMessageBox::Critical: return "critical";
    case QMessageBox::Question: return "question";
    default: return "none";
  }
}

void report(const QString& line) {
  printf("%s\n", line.toLocal8Bit().constData());
  fflush(stdout);
}

class BoxWatcher : public QObject {
 public:
  using QObject::QObject;

 private:
  int shots_ = 0;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    if (auto* box = qobject_cast<QMessageBox*>(object)) {
      QString text = box->text();
      text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
      report(QStringLiteral("BOX %1|%2|%3|%4|%5")
                 .arg(box->windowTitle(), text, QLatin1String(icon_name(box->icon())))
                 .arg(static_cast<unsigned>(box->standardButtons()), 0, 16)
                 .arg(box->parentWidget() ? QLatin1String("owned") : QLatin1String("none")));
      QPointer<QMessageBox> guard(box);
      QTimer::singleShot(0, box, [this, guard] {
        if (!guard) return;
        QString folder = qEnvironmentVariable("XRFS_BOXWATCH_SHOTS");
        if (!folder.isEmpty())
          guard->grab().save(QDir(folder).filePath(QStringLiteral("box-%1.png").arg(++shots_)));
        QAbstractButton* button = guard->defaultButton();
        if (!button && !guard->buttons().isEmpty()) button = guard->buttons().first();
        if (button) button->click();
      });
      return false;
    }
    if (auto* main = qobject_cast<QMainWindow*>(object); main && main->isWindow()) {
      report(QStringLiteral("WINDOW %1").arg(main->windowTitle()));
      return false;
    }
    auto* dialog = qobject_cast<QDialog*>(object);
    if (dialog && dialog->isWindow()) {
      report(QStringLiteral("DIALOG %1").arg(dialog->windowTitle()));
      QPointer<QDialog> guard(dialog);
      QTimer::singleShot(0, dialog, [guard] {
        if (guard) guard->reject();
      });
    }
    return false;
  }
};

}  // namespace

class BoxWatchPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "boxwatch.json")

 public:
  QObject* create(const QString&, const QString&) override {
    // No parent: the application deletes the objects its plugins made.
    auto* watcher = new BoxWatcher;
    QCoreApplication::instance()->installEventFilter(watcher);
    return watcher;
  }
};

#include "boxwatch.moc"
