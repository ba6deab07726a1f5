// The name servers dialog over a real fsnameservers file: listing with
// comments and blank lines, add, remove, moves, the save question, the
// written file, the service restart, and a missing config folder.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "clntcfg_fixture.h"
#include "clntcfg_ids.h"
#include "common/base/name_table.h"
#include "nmsrvrsdlg.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace {

std::string file_path() { return clntcfg_install_root() + "/config/fsnameservers"; }

void write_file(const std::string& text) {
  std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file() {
  std::ifstream in(file_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QStringList entries(CNmSrvrsDlg& dlg) {
  QStringList out;
  for (int i = 0; i < dlg.list()->count(); ++i) out << dlg.list()->item(i)->text();
  return out;
}

}  // namespace

class NmSrvrsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<ClntFixture> fx;

 private slots:
  void init() { fx = std::make_unique<ClntFixture>(); }
  void cleanup() {
    fx.reset();
    std::error_code ec;
    std::filesystem::remove(file_path(), ec);
  }

  void listsEntriesAndKeepsCommentsOnSave() {
    write_file("# primary\r\nns1\r\n\r\n# backup\r\nns2\r\n");
    CNmSrvrsDlg dlg(fx->env());
    QCOMPARE(entries(dlg), (QStringList{"ns1", "ns2"}));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Halcyra Name Servers"));

    dlg.edit()->setText(QStringLiteral("ns3"));
    QVERIFY(dlg.button(IDC_NS_ADD)->isDefault());
    dlg.OnAddServer();
    QCOMPARE(entries(dlg), (QStringList{"ns1", "ns2", "ns3"}));
    QCOMPARE(dlg.list()->currentRow(), 2);
    QVERIFY(dlg.edit()->text().isEmpty());

    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // no restart
    dlg.OnNameServersOK();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // The lines read stay as they were, byte for byte; the new one follows.
    QCOMPARE(read_file(), std::string("# primary\r\nns1\r\n\r\n# backup\r\nns2\r\nns3\r\n"));
    QCOMPARE(fx->system.count("stop 1"), 0);
    for (const auto& c : fx->prompter.calls_copy())
      QCOMPARE(c.caption, QStringLiteral("Halcyra Setup"));
    // No temporary file was left beside it.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(clntcfg_install_root() + "/config"))
      files += e.path().filename().string().find("fsnameservers") != std::string::npos ? 1 : 0;
    QCOMPARE(files, 1);
  }

  void addRefusals() {
    write_file("ns1\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.OnAddServer();
    QCOMPARE(fx->prompter.count(QStringLiteral("Please type your entry\ninto the edit box")), 1);
    dlg.edit()->setText(QStringLiteral("ns1"));
    dlg.OnAddServer();
    QCOMPARE(fx->prompter.count(QStringLiteral("Entry \"ns1\" already exists")), 1);
    QCOMPARE(entries(dlg), QStringList{"ns1"});
    // An entry the file would read back as a comment is not added.
    dlg.edit()->setText(QStringLiteral("#ns2"));
    dlg.OnAddServer();
    QCOMPARE(fx->prompter.count(QStringLiteral(
                 "Error adding \"#ns2\" to database\nReason: HYFS Cfg: '#ns2' cannot be "
                 "written to the configuration file")),
             1);
    QCOMPARE(entries(dlg), QStringList{"ns1"});
    auto call = fx->prompter.calls_copy().back();
    QVERIFY(call.type & MB_TOPMOST);
    QCOMPARE(call.type & MB_ICONMASK, unsigned(MB_ICONERROR));
  }

  // A typed entry is taken whole up to the longest host name the system
  // carries, and written whole; a longer one, or one holding a NUL, is
  // refused in words and nothing is added.
  void longEntriesWholeOrRefused() {
    write_file("ns1\r\n");
    CNmSrvrsDlg dlg(fx->env());
    const QString long_ok =
        QString(NAME_HOST_MAX - 8, QLatin1Char('h')) + QStringLiteral(".invalid");
    const QString medium = QString(100, QLatin1Char('m'));
    for (const QString& text : {medium, long_ok}) {
      dlg.edit()->setText(text);
      QCOMPARE(dlg.edit()->text(), text);
      dlg.OnAddServer();
    }
    QCOMPARE(entries(dlg), (QStringList{"ns1", medium, long_ok}));
    const QString too_long = long_ok + QLatin1Char('x');
    const QString with_nul = QStringLiteral("ns") + QChar(0) + QStringLiteral("x");
    for (const QString& text : {too_long, with_nul}) {
      dlg.edit()->setText(text);
      dlg.OnAddServer();
    }
    QCOMPARE(fx->prompter.count(QStringLiteral(
                 "Name server entry is too long (at most 255 characters)")),
             1);
    QCOMPARE(fx->prompter.count(QStringLiteral("Name server entry contains a NUL character")), 1);
    QCOMPARE(entries(dlg), (QStringList{"ns1", medium, long_ok}));
    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // no restart
    dlg.OnNameServersOK();
    QCOMPARE(read_file(),
             "ns1\r\n" + medium.toStdString() + "\r\n" + long_ok.toStdString() + "\r\n");
  }

  // Two entries the list shows alike (names that are not UTF-8): Remove
  // takes the selected row's own line, told by its bytes.
  void removeTakesTheRowsOwnLine() {
    write_file("ns\xe9\r\nns\xea\r\nns3\r\n");
    CNmSrvrsDlg dlg(fx->env());
    QCOMPARE(dlg.list()->count(), 3);
    dlg.list()->setCurrentRow(1);
    dlg.OnRemoveServer();
    dlg.list()->setCurrentRow(1);
    dlg.OnMoveServerUp();
    QVERIFY(fx->prompter.calls_copy().empty());
    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // no restart
    dlg.OnNameServersOK();
    QCOMPARE(read_file(), std::string("ns3\r\nns\xe9\r\n"));
  }

  void removeAndMoves() {
    write_file("a\r\nb\r\nc\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.list()->setCurrentRow(-1);
    dlg.OnRemoveServer();
    QCOMPARE(fx->prompter.count(QStringLiteral("No items are selected")), 1);

    dlg.list()->setCurrentRow(2);
    dlg.OnMoveServerUp();
    QCOMPARE(entries(dlg), (QStringList{"a", "c", "b"}));
    QCOMPARE(dlg.list()->currentRow(), 1);
    dlg.OnMoveServerUp();
    QCOMPARE(entries(dlg), (QStringList{"c", "a", "b"}));
    QCOMPARE(dlg.list()->currentRow(), 0);
    dlg.OnMoveServerUp();  // the first: nothing moves
    QCOMPARE(entries(dlg), (QStringList{"c", "a", "b"}));
    dlg.OnMoveServerDown();
    QCOMPARE(entries(dlg), (QStringList{"a", "c", "b"}));
    QCOMPARE(dlg.list()->currentRow(), 1);
    dlg.list()->setCurrentRow(2);
    dlg.OnMoveServerDown();  // the last: nothing moves
    QCOMPARE(entries(dlg), (QStringList{"a", "c", "b"}));

    // Removing the last entry selects the new last one.
    dlg.OnRemoveServer();
    QCOMPARE(entries(dlg), (QStringList{"a", "c"}));
    QCOMPARE(dlg.list()->currentRow(), 1);
    dlg.list()->setCurrentRow(0);
    dlg.OnRemoveServer();
    QCOMPARE(entries(dlg), QStringList{"c"});
    QCOMPARE(dlg.list()->currentRow(), 0);
    // Nothing reached the disk yet.
    QCOMPARE(read_file(), std::string("a\r\nb\r\nc\r\n"));
  }

  // A file edited by hand may list one name server twice: each row moves
  // and goes as the row shown, not as the first line of that text.
  void equalEntriesMoveAndGoAsShown() {
    write_file("# top\r\na\r\nb\r\n# x\r\na\r\n");
    CNmSrvrsDlg dlg(fx->env());
    QCOMPARE(entries(dlg), (QStringList{"a", "b", "a"}));
    dlg.list()->setCurrentRow(2);
    dlg.OnMoveServerUp();
    QCOMPARE(entries(dlg), (QStringList{"a", "a", "b"}));
    QCOMPARE(dlg.list()->currentRow(), 1);
    dlg.OnMoveServerDown();
    QCOMPARE(entries(dlg), (QStringList{"a", "b", "a"}));
    QCOMPARE(dlg.list()->currentRow(), 2);
    dlg.OnMoveServerUp();
    dlg.list()->setCurrentRow(0);
    dlg.OnMoveServerDown();  // the first "a" below the second: the same order
    QCOMPARE(entries(dlg), (QStringList{"a", "a", "b"}));
    dlg.list()->setCurrentRow(2);
    dlg.OnMoveServerUp();
    QCOMPARE(entries(dlg), (QStringList{"a", "b", "a"}));
    dlg.list()->setCurrentRow(2);
    dlg.OnRemoveServer();  // the last row goes, not the first "a"
    QCOMPARE(entries(dlg), (QStringList{"a", "b"}));
    QVERIFY(fx->prompter.calls_copy().empty());
    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // no restart
    dlg.OnNameServersOK();
    QCOMPARE(read_file(), std::string("# top\r\na\r\nb\r\n# x\r\n"));
  }

  // A moved entry keeps its line whole: its bytes as they are (not as the
  // list shows them: a name that is not UTF-8 is shown with a stand-in
  // character), the fields after its '=' and its comment.
  void movesKeepTheWholeLine() {
    write_file("ns1\r\nns\xe9\r\nns3 # backup\r\nns4=5164\r\n");
    CNmSrvrsDlg dlg(fx->env());
    QCOMPARE(dlg.list()->count(), 4);
    dlg.list()->setCurrentRow(1);
    dlg.OnMoveServerUp();
    QCOMPARE(dlg.list()->currentRow(), 0);
    dlg.list()->setCurrentRow(2);
    dlg.OnMoveServerDown();
    QCOMPARE(entries(dlg).mid(1), (QStringList{"ns1", "ns4", "ns3 "}));
    dlg.list()->setCurrentRow(2);
    dlg.OnMoveServerUp();
    dlg.OnMoveServerDown();
    QVERIFY(fx->prompter.calls_copy().empty());
    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // no restart
    dlg.OnNameServersOK();
    QCOMPARE(read_file(), std::string("ns\xe9\r\nns1\r\nns4=5164\r\nns3 # backup\r\n"));
  }

  // Two entries alike but for their comments trade places: a change that
  // is asked about and saved like any other.
  void movingEqualEntriesIsAChange() {
    write_file("ns1 # site A\r\nns1 # site B\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.list()->setCurrentRow(1);
    dlg.OnMoveServerUp();
    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // no restart
    dlg.OnNameServersOK();
    QCOMPARE(fx->prompter.count(QStringLiteral("Do you want to save the changes?")), 1);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(read_file(), std::string("ns1 # site B\r\nns1 # site A\r\n"));
  }

  void okWithoutChangesAsksNothing() {
    write_file("ns1\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.OnNameServersOK();
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(fx->prompter.calls_copy().empty());
    QCOMPARE(read_file(), std::string("ns1\r\n"));
  }

  void declinedSaveWritesNothing() {
    write_file("ns1\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.edit()->setText(QStringLiteral("ns2"));
    dlg.OnAddServer();
    fx->prompter.answer(IDNO);
    dlg.OnNameServersOK();
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(read_file(), std::string("ns1\r\n"));
  }

  void saveAndRestartServices() {
    CNmSrvrsDlg dlg(fx->env());  // the file is created empty
    QVERIFY(std::filesystem::exists(file_path()));
    dlg.edit()->setText(QStringLiteral("10.0.0.1"));
    dlg.OnAddServer();
    int text_size = 0;
    fx->system.on_services_stop = [&](int, char*, int size) {
      text_size = size;
      return 5;
    };
    fx->prompter.answer(IDYES);
    fx->prompter.answer(IDYES);
    dlg.OnNameServersOK();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(read_file(), std::string("10.0.0.1\r\n"));
    // A failed stop is reported and the start still runs.
    QCOMPARE(fx->system.calls_copy(), (std::vector<std::string>{"stop 1", "start"}));
    QCOMPARE(text_size, 127);
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Failed to stop Halcyra Windows Services")), 1);
  }

  // A file that cannot be written when OK saves: the failure is said, no
  // restart is offered, and the file is not changed.
  void unwritableFileIsSaidAndNothingRestarts() {
    write_file("ns1\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.edit()->setText(QStringLiteral("ns2"));
    dlg.OnAddServer();
    // Another program put a folder where the file was: the file changed,
    // and writing over it anyway fails.
    std::filesystem::remove(file_path());
    std::filesystem::create_directories(file_path() + "/held");
    fx->prompter.answer(IDYES);  // save
    fx->prompter.answer(IDNO);   // the file changed: write over it
    dlg.OnNameServersOK();
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("The fsnameservers file has been changed")),
             1);
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Error(")), 1);
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Halcyra Services need to be restarted")), 0);
    QVERIFY(fx->system.calls_copy().empty());
    QVERIFY(std::filesystem::is_directory(file_path()));
    std::filesystem::remove_all(file_path());
  }

  void cancelWritesNothing() {
    write_file("ns1\r\n");
    CNmSrvrsDlg dlg(fx->env());
    dlg.edit()->setText(QStringLiteral("ns2"));
    dlg.OnAddServer();
    dlg.button(IDC_NS_CANCEL)->click();
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(read_file(), std::string("ns1\r\n"));
  }

  void unreadableFileLeavesDialogInert() {
    // A line of more than 64 fields makes the file unreadable.
    std::string line;
    for (int i = 0; i < 70; ++i) line += "x=";
    write_file(line + "\r\n");
    CNmSrvrsDlg dlg(fx->env());
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Could not open fsnameservers file.")), 1);
    QCOMPARE(dlg.list()->count(), 0);
    dlg.edit()->setText(QStringLiteral("ns1"));
    dlg.OnAddServer();
    dlg.OnNameServersOK();
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(read_file(), line + "\r\n");
  }

  // The file is named in the system's backslash form, in the dialog's text
  // and in the line database's reason alike, whatever form the root has.
  void unopenableFileIsNamedInBackslashForm() {
    std::filesystem::remove(file_path());
    std::filesystem::create_directory(file_path());
    {
      CNmSrvrsDlg dlg(fx->env());
      QCOMPARE(dlg.list()->count(), 0);
    }
    std::filesystem::remove(file_path());
    const std::string shown = winsim::backslashed(file_path());
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Could not open fsnameservers file.")), 1);
    const QString text = fx->prompter.calls_copy().back().text;
    QVERIFY2(text.startsWith(QString::fromStdString("Could not open fsnameservers file.\nFile: " +
                                                    shown + "\nReason (")),
             qPrintable(text));
    // The reason names it as far as the reason's own text reaches (all of
    // it under a short TMPDIR; a long one's path is cut at its end).
    const qsizetype at = text.indexOf(QStringLiteral(" opening '"));
    QVERIFY2(at >= 0, qPrintable(text));
    const std::string named = text.mid(at + 10).toStdString();
    QVERIFY2(named.size() > 1 && (shown + "'").rfind(named, 0) == 0, qPrintable(text));
  }

  void missingConfigFolderEndsWithMinusOne() {
    std::string config = clntcfg_install_root() + "/config";
    std::string aside = clntcfg_install_root() + "/config.aside";
    std::filesystem::rename(config, aside);
    int result;
    {
      CNmSrvrsDlg dlg(fx->env());
      result = dlg.exec();
    }
    std::filesystem::rename(aside, config);
    QCOMPARE(result, -1);
    QCOMPARE(fx->prompter.calls_copy().back().caption, QStringLiteral("Name Servers"));
  }

  // Another program adds an entry to the file while the dialog is open with
  // an edit of its own. OK does not save over the other entry unasked: it
  // asks, as the FSM list editor does. Yes drops the edit and shows the file
  // as it is now, the dialog staying open; No writes the edited list over it.
  void fileChangedWhileOpenIsNotSavedOverUnasked() {
    for (int discard : {IDYES, IDNO}) {
      write_file("ns1\r\n");
      CNmSrvrsDlg dlg(fx->env());
      dlg.edit()->setText(QStringLiteral("ns2"));
      dlg.OnAddServer();
      QVERIFY(clntcfg_other({"addns", "other9"}));
      fx->prompter.clear();
      fx->prompter.answer(IDYES);    // save
      fx->prompter.answer(discard);  // the file changed: discard the edits?
      fx->prompter.answer(IDNO);     // no restart
      dlg.OnNameServersOK();
      auto calls = fx->prompter.calls_copy();
      QVERIFY(calls.size() >= 2);
      QCOMPARE(calls[1].caption, QStringLiteral("Warning fsnameservers Changed"));
      QCOMPARE(calls[1].type, unsigned(MB_YESNO | MB_ICONWARNING));
      QVERIFY(calls[1].text.startsWith(
          QStringLiteral("The fsnameservers file has been changed by another\nprocess.")));
      if (discard == IDYES) {
        QVERIFY(!dlg.ended());
        QCOMPARE(entries(dlg), (QStringList{"ns1", "other9"}));
        QCOMPARE(read_file(), std::string("ns1\r\nother9\r\n"));
        // Closed now without edits: nothing more to save.
        fx->prompter.clear();
        dlg.OnNameServersOK();
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(fx->prompter.calls_copy().empty());
      } else {
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(read_file(), std::string("ns1\r\nns2\r\n"));
      }
    }
  }
};

CLNTCFG_TEST(NmSrvrsTest);

#include "nmsrvrs_test.moc"
