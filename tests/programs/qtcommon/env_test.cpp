// The Qt implementations of the shared interfaces: the message box's buttons,
// answers and lines, the library message-box sink's hop to the GUI thread,
// and the help opener's shell codes.
#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "programs/qtcommon/display.h"
#include "programs/qtcommon/help_root.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"
#include "test_classes.h"
#include "winsim/msgbox.h"

namespace {

// Records each box and the thread it was shown on; answers IDRETRY.
class RecordingPrompter : public xrqt::Prompter {
 public:
  // One entry per show call, keeping the arguments as received plus the thread that ran it, so a
  // test can prove the sink's hop to the GUI thread.
  struct Call {
    QWidget* owner;
    QString caption;
    QString text;
    unsigned type;
    QThread* thread;
  };
  // Answers IDRETRY whatever buttons the type asks for, so a caller's answer can be traced back to
  // this prompter.
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override {
    calls.push_back({owner, caption, text, type, QThread::currentThread()});
    return IDRETRY;
  }
  std::vector<Call> calls;  // GUI thread only, as the sink promises
};

// Returns the first visible top-level QMessageBox, or null while no box is up yet; the
// timer-driven tests poll this until the prompter has shown its box.
QMessageBox* open_box() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

}  // namespace

// These declarations let QTest data columns and QFETCH carry the message box's button, button-set
// and icon enums.
Q_DECLARE_METATYPE(QMessageBox::StandardButton)
Q_DECLARE_METATYPE(QMessageBox::StandardButtons)
Q_DECLARE_METATYPE(QMessageBox::Icon)

class EnvTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row maps a message-box type word to the expected standard buttons, default button, button
  // to click, answer and icon. MB_DEFBUTTONn picks the nth button of the set, so "yes no cancel,
  // third default" expects Cancel; rows without an icon flag expect NoIcon.
  void messageBoxButtons_data() {
    QTest::addColumn<unsigned>("type");
    QTest::addColumn<QMessageBox::StandardButtons>("buttons");
    QTest::addColumn<QMessageBox::StandardButton>("default_button");
    QTest::addColumn<QMessageBox::StandardButton>("click");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QMessageBox::Icon>("icon");
    using B = QMessageBox;
    QTest::newRow("ok") << unsigned(MB_OK | MB_ICONERROR) << B::StandardButtons(B::Ok) << B::Ok
                        << B::Ok << int(IDOK) << B::Critical;
    QTest::newRow("ok cancel") << unsigned(MB_OKCANCEL | MB_ICONWARNING)
                               << (B::Ok | B::Cancel) << B::Ok << B::Cancel << int(IDCANCEL)
                               << B::Warning;
    QTest::newRow("yes no, second default")
        << unsigned(MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION) << (B::Yes | B::No) << B::No
        << B::No << int(IDNO) << B::Question;
    QTest::newRow("yes no cancel, third default")
        << unsigned(MB_YESNOCANCEL | MB_DEFBUTTON3 | MB_ICONINFORMATION)
        << (B::Yes | B::No | B::Cancel) << B::Cancel << B::Yes << int(IDYES) << B::Information;
    QTest::newRow("abort retry ignore") << unsigned(MB_ABORTRETRYIGNORE | MB_DEFBUTTON3)
                                        << (B::Abort | B::Retry | B::Ignore) << B::Ignore
                                        << B::Ignore << int(IDIGNORE) << B::NoIcon;
    QTest::newRow("retry cancel") << unsigned(MB_RETRYCANCEL) << (B::Retry | B::Cancel)
                                  << B::Retry << B::Retry << int(IDRETRY) << B::NoIcon;
  }

  // The real box, driven by a timer that clicks once it is up.
  void messageBoxButtons() {
    QFETCH(unsigned, type);
    QFETCH(QMessageBox::StandardButtons, buttons);
    QFETCH(QMessageBox::StandardButton, default_button);
    QFETCH(QMessageBox::StandardButton, click);
    QFETCH(int, answer);
    QFETCH(QMessageBox::Icon, icon);
    QMessageBox::StandardButtons seen_buttons;
    QAbstractButton* seen_default = nullptr;
    QAbstractButton* expected_default = nullptr;
    QString seen_caption, seen_text;
    QMessageBox::Icon seen_icon = QMessageBox::NoIcon;
    // A 1 ms timer polls for the box because show does not return until the box is answered; the
    // lambda runs while show waits and stops the timer before clicking, so it acts only once.
    QTimer driver;
    driver.setInterval(1);
    connect(&driver, &QTimer::timeout, this, [&] {
      QMessageBox* box = open_box();
      if (!box) return;
      driver.stop();
      seen_buttons = box->standardButtons();
      seen_default = box->defaultButton();
      // The expected default is fetched from the open box itself so the check compares button
      // objects, not enum values.
      expected_default = box->button(default_button);
      seen_caption = box->windowTitle();
      seen_text = box->text();
      seen_icon = box->icon();
      box->button(click)->click();
    });
    driver.start();
    xrqt::QtPrompter prompter;
    int got = prompter.show(nullptr, QStringLiteral("Caption"), QStringLiteral("Text"), type);
    QCOMPARE(got, answer);
    QCOMPARE(seen_buttons, buttons);
    // The null check keeps a box with no default from passing when both pointers are null.
    QVERIFY(seen_default && seen_default == expected_default);
    QCOMPARE(seen_caption, QStringLiteral("Caption"));
    QCOMPARE(seen_text, QStringLiteral("Text"));
    QCOMPARE(seen_icon, icon);
  }

  // MB_TOPMOST must become Qt::WindowStaysOnTopHint on the shown box; seen proves the flag was
  // read from a real box and not left at false by default.
  void topmostBoxStaysOnTop() {
    bool on_top = false;
    bool seen = false;
    QTimer driver;
    driver.setInterval(1);
    connect(&driver, &QTimer::timeout, this, [&] {
      QMessageBox* box = open_box();
      if (!box) return;
      driver.stop();
      seen = true;
      on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      box->button(QMessageBox::Ok)->click();
    });
    driver.start();
    xrqt::QtPrompter prompter;
    QCOMPARE(prompter.show(nullptr, QString(), QString(), MB_OK | MB_TOPMOST), int(IDOK));
    QVERIFY(seen);
    QVERIFY(on_top);
  }

  // A library box asked for on a worker thread is shown on the GUI thread,
  // and the worker gets its answer.
  void sinkShowsWorkerBoxesOnTheGuiThread() {
    // The sink wraps the recording prompter; the worker calls it off the GUI thread and must get
    // back the IDRETRY the prompter returns on the GUI thread.
    RecordingPrompter prompter;
    xrqt::PrompterMessageBoxSink sink(&prompter);
    std::atomic<int> answer{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      answer = sink.show(nullptr, "Halcyra", "Disk \xe9t\xe9 failed", MB_RETRYCANCEL);
      done = true;
    });
    // This wait keeps the GUI event loop turning, which lets the sink's show run on the GUI
    // thread; joining the worker before it would keep the GUI thread from ever running the box.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    worker.join();
    QCOMPARE(answer.load(), int(IDRETRY));
    QCOMPARE(prompter.calls.size(), size_t{1});
    // Compared with the application's thread rather than the worker's, which proves the hop
    // happened.
    QCOMPARE(prompter.calls[0].thread, QApplication::instance()->thread());
    QCOMPARE(prompter.calls[0].caption, QStringLiteral("Halcyra"));
    // The byte text reaches the prompter through the local 8-bit codec, so the expected text is
    // decoded the same way.
    QCOMPARE(prompter.calls[0].text, QString::fromLocal8Bit("Disk \xe9t\xe9 failed"));
    QCOMPARE(prompter.calls[0].type, unsigned(MB_RETRYCANCEL));
    QVERIFY(prompter.calls[0].owner == nullptr);

    // On the GUI thread the box is shown at once; null texts read as empty.
    QCOMPARE(sink.show(nullptr, nullptr, nullptr, MB_OK), int(IDRETRY));
    // Called from the GUI thread itself, the sink shows directly; the second entry's empty caption
    // and text show that null C strings become empty QStrings.
    QCOMPARE(prompter.calls.size(), size_t{2});
    QVERIFY(prompter.calls[1].caption.isEmpty());
    QVERIFY(prompter.calls[1].text.isEmpty());
  }

  // A tool shows its box as a window only where the environment names a
  // display it can use.
  void displayFromTheEnvironment() {
    // display_available is true for an offscreen or vnc platform alone, and otherwise only when
    // DISPLAY or WAYLAND_DISPLAY is set; a bare xcb or wayland platform, or all-empty values, is
    // not enough.
    struct Case {
      const char* platform;
      const char* display;
      const char* wayland;
      bool available;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},
        {"offscreen", nullptr, nullptr, true},
        {"vnc:size=800x600", nullptr, nullptr, true},
        {"xcb", nullptr, nullptr, false},
        {"wayland", nullptr, nullptr, false},
        {"xcb", ":0", nullptr, true},
        {nullptr, ":1", nullptr, true},
        {nullptr, nullptr, "wayland-0", true},
    };
    // The three variables are saved, with whether each was set, because the cases overwrite or
    // unset them and later tests in this process read the same environment.
    const char* names[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    QByteArray saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
      had[i] = qEnvironmentVariableIsSet(names[i]);
      saved[i] = qgetenv(names[i]);
    }
    for (const Case& c : cases) {
      const char* values[] = {c.platform, c.display, c.wayland};
      for (int i = 0; i < 3; ++i) {
        if (values[i])
          qputenv(names[i], values[i]);
        else
          qunsetenv(names[i]);
      }
      QVERIFY2(xrqt::display_available() == c.available,
               qPrintable(QStringLiteral("%1 %2 %3").arg(c.platform, c.display, c.wayland)));
    }
    // Each variable goes back to its saved value, or is unset if it was absent, so an empty saved
    // value is not mistaken for an unset one.
    for (int i = 0; i < 3; ++i) {
      if (had[i])
        qputenv(names[i], saved[i]);
      else
        qunsetenv(names[i]);
    }
  }

  // A caller of the prompter sees the real box once it is up and may
  // capture and answer it.
  void shownHookSeesTheBox() {
    // on_shown receives the live box once it is up; the hook itself clicks No, so show returns
    // IDNO without any polling timer.
    xrqt::QtPrompter prompter;
    bool visible = false;
    QImage picture;
    prompter.on_shown = [&](QMessageBox* box) {
      visible = box->isVisible();
      // A non-null grab shows the box had been laid out with a real size when the hook ran.
      picture = box->grab().toImage();
      box->button(QMessageBox::No)->click();
    };
    QCOMPARE(prompter.show(nullptr, QStringLiteral("Caption"), QStringLiteral("Text"), MB_YESNO),
             int(IDNO));
    QVERIFY(visible);
    QVERIFY(!picture.isNull());
  }

  // A box keeps the lines its text was given, where the screen has room for
  // them: the text is as wide as its longest line, the box within the screen.
  // A line wider than the screen is still wrapped inside it.
  void boxKeepsTheTextsLines() {
    const QString lines = QStringLiteral(
        "This program will over-write volume label(s) on the\ndevices specified in the "
        "selection list.\n\nAfter labeling them, the devices will no longer be usable by "
        "the\nHalcyra File System.\n\nThis procedure cannot be UNDONE!");
    // A single line of 2000 characters with no breaks, which no screen can hold unwrapped.
    const QString endless = QStringLiteral("word ").repeated(400);
    for (const QString& text : {lines, endless}) {
      xrqt::QtPrompter prompter;
      int label_width = 0, widest = 0, box_width = 0;
      prompter.on_shown = [&](QMessageBox* box) {
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        label_width = label->width();
        // widest is the pixel width of the longest explicit line in the label's own font, the
        // least the label may be if no line is rewrapped.
        for (const QString& line : text.split(QLatin1Char('\n')))
          widest = std::max(widest, QFontMetrics(label->font()).horizontalAdvance(line));
        box_width = box->frameGeometry().width();
        box->button(QMessageBox::Ok)->click();
      };
      QCOMPARE(prompter.show(nullptr, QStringLiteral("Caption"), text, MB_OK | MB_ICONWARNING),
               int(IDOK));
      // Both texts must keep the box within the primary screen's available width; only the
      // line-broken text is also held to the widest-line bound, since the endless line has to
      // wrap.
      const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
      QVERIFY2(box_width <= screen, qPrintable(QString::number(box_width)));
      if (text == lines)
        QVERIFY2(label_width >= widest,
                 qPrintable(QStringLiteral("%1 < %2").arg(label_width).arg(widest)));
    }
  }

  // The paths use backslashes: help/ exists but holds no index.htm, giving HELP_FILE_NOT_FOUND,
  // while nohelp/ does not exist at all, giving HELP_PATH_NOT_FOUND.
  void helpOpenerSaysNotFound() {
    const std::string base = getenv("XRFS_TEST_BASE");
    std::filesystem::create_directories(base + "/root/help");
    xrqt::DesktopHelpOpener opener;
    QCOMPARE(opener.open(base + "\\root\\help\\index.htm"), int(xrqt::HELP_FILE_NOT_FOUND));
    QCOMPARE(opener.open(base + "\\root\\nohelp\\index.htm"), int(xrqt::HELP_PATH_NOT_FOUND));
  }

  // A root whose name is not UTF-8, or holds blanks: the page is found
  // and handed over as the bytes of its path, percent-encoded in its URL.
  void helpOpenerKeepsThePathsBytes() {
    // For each odd root name the recording opener must report HELP_OPENED and record exactly one
    // URL, the one the root helper expects.
    for (const std::string& name : help_test::odd_root_names()) {
      help_test::HelpRoot root(name, "index.htm");
      help_test::RecordingHelpOpener opener;
      QCOMPARE(opener.open(root.root() + "\\help\\index.htm"), int(xrqt::HELP_OPENED));
      QCOMPARE(opener.urls, std::vector<QByteArray>{root.page_url()});
      const QUrl url = QUrl::fromEncoded(opener.urls[0]);
      QVERIFY(url.isLocalFile());
      // Percent-decoding the URL's fully encoded path must give back the page path's bytes
      // unchanged, so a root name that is not UTF-8 survives the trip.
      QCOMPARE(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()),
               QByteArray::fromStdString(root.page()));
      QCOMPARE(opener.open(root.root() + "\\help\\other.htm"), int(xrqt::HELP_FILE_NOT_FOUND));
      QCOMPARE(opener.open(root.root() + "\\nohelp\\index.htm"), int(xrqt::HELP_PATH_NOT_FOUND));
      // Neither failed open records a URL, so the count stays at one.
      QCOMPARE(opener.urls.size(), size_t{1});
    }
  }
};

// Hands out the test object as a plain QObject, so the caller that runs it needs no sight of
// EnvTest.
std::unique_ptr<QObject> make_env_test() { return std::make_unique<EnvTest>(); }

#include "env_test.moc"
