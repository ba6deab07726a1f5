// The Advanced Mount Options and Advanced Cache Options pages: numbers shown
// with size suffixes and read back with their conversions, the field help
// box for texts and values that cannot be taken, refusing to be left, the
// I/O retry radios and the data buffer cache switch, and the modified state
// behind the Apply button.
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>

#include "mntargs_cache.h"
#include "mntargs_opts.h"
#include "mntargs_test_fixture.h"

using namespace mntargs_test;

namespace {

QString text_of(QWidget* root, int id) {
  auto* box = control<QLineEdit>(root, id);
  return box ? box->text() : QStringLiteral("<none>");
}

}  // namespace

class MntArgsOptsTest : public QObject {
  Q_OBJECT

 private slots:
  void cache_page_conversions() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_CACHE));
    QWidget* page = sheet->page(CMntArgsEditDlg::PAGE_CACHE);
    // Megabytes shown as bytes, thresholds shown one below.
    QCOMPARE(text_of(page, 1304), QStringLiteral("32M"));
    QCOMPARE(text_of(page, 1310), QStringLiteral("1M"));
    QCOMPARE(text_of(page, 1312), QStringLiteral("1M"));
    QCOMPARE(text_of(page, 1303), QStringLiteral("64K"));
    QCOMPARE(text_of(page, 1308), QStringLiteral("10M"));
    QVERIFY(!sheet->apply_button()->isEnabled());

    MntArgs* w = fx.entry_->work;
    control<QLineEdit>(page, 1304)->setText(QStringLiteral("64M"));
    QCOMPARE(w->buffercachecap, 64u);
    control<QLineEdit>(page, 1310)->setText(QStringLiteral("2m"));
    QCOMPARE(w->auto_dma_read_length, uint64_t{2 * 1048576 + 1});
    QVERIFY(sheet->apply_button()->isEnabled());
    // Back to the stored values: nothing to apply again.
    control<QLineEdit>(page, 1304)->setText(QStringLiteral("32M"));
    control<QLineEdit>(page, 1310)->setText(QStringLiteral("1M"));
    QCOMPARE(w->auto_dma_read_length, uint64_t{1048577});
    QVERIFY(!sheet->apply_button()->isEnabled());
  }

  // The cache size box shows bytes and the record keeps megabytes: a byte
  // count that is not whole megabytes is refused when the page is left (and
  // not taken while typing), never stored as the megabytes below it.
  void cache_size_takes_whole_megabytes_only() {
    struct Case {
      const char* text;
      uint32_t megabytes;  // 0: refused
    };
    const Case cases[] = {
        {"1500000", 0},  {"33554431", 0}, {"100000000", 0}, {"64M", 64},
        {"1048576", 1},  {"0x4000000", 64}, {"2,097,152", 2}, {"1048577", 0},
    };
    for (const Case& c : cases) {
      MntFixture fx;
      QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
      auto sheet = fx.open_sheet("fs1");
      QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_CACHE));
      QWidget* page = sheet->page(CMntArgsEditDlg::PAGE_CACHE);
      control<QLineEdit>(page, 1304)->setText(QString::fromLatin1(c.text));
      QVERIFY(fx.prompter.calls_copy().empty());
      if (c.megabytes != 0) {
        QCOMPARE(fx.entry_->work->buffercachecap, c.megabytes);
        QVERIFY2(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS), c.text);
        continue;
      }
      QVERIFY2(fx.entry_->work->buffercachecap == 32u, c.text);
      QVERIFY2(!sheet->set_current(CMntArgsEditDlg::PAGE_OPTS), c.text);
      QCOMPARE(sheet->current_index(), int(CMntArgsEditDlg::PAGE_CACHE));
      auto calls = fx.prompter.calls_copy();
      QCOMPARE(calls.size(), size_t{1});
      QVERIFY2(calls[0].text.contains(QStringLiteral("ERROR: Value must be a multiple of 1048576 (1M)")),
               qPrintable(calls[0].text));
      QCOMPARE(fx.entry_->work->buffercachecap, 32u);
    }
  }

  void data_buffer_cache_switch() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_CACHE));
    QWidget* page = sheet->page(CMntArgsEditDlg::PAGE_CACHE);
    auto* cache = control<QCheckBox>(page, 1313);
    QVERIFY(cache->isChecked());
    cache->click();
    for (int id : {1303, 1304, 1310, 1312, 1311, 1309})
      QVERIFY2(!control<QLineEdit>(page, id)->isEnabled(), qPrintable(QString::number(id)));
    for (int id : {1300, 1301, 1307, 1302, 1305, 1306, 1308})
      QVERIFY(control<QLineEdit>(page, id)->isEnabled());
    QVERIFY(fx.entry_->work->mntoptions & 0x20);
    QVERIFY(sheet->apply_button()->isEnabled());
    control<QCheckBox>(page, 1314)->click();
    QVERIFY(fx.entry_->work->mntoptions & 0x40000);
    cache->click();
    QVERIFY(!(fx.entry_->work->mntoptions & 0x20));
    QVERIFY(control<QLineEdit>(page, 1304)->isEnabled());
  }

  // What a box holds when the page is left: the help box names the field,
  // the error and the valid range, and the page stays.
  void values_that_cannot_be_taken() {
    struct Case {
      const char* text;
      const char* error;
    };
    const Case cases[] = {
        {"", "ERROR: No number was specified."},
        {"   ", "ERROR: No number was specified."},
        {"1x2", "ERROR: Invalid number."},
        {"12x", "ERROR: Invalid number."},  // parse_size alone reads 12
        {"1k2", "ERROR: Invalid number."},  // parse_size alone reads 10242
        {"1kk", "ERROR: Invalid number."},  // parse_size alone reads 1048576
        {"k", "ERROR: Invalid number."},
        {"0x1Fk", "ERROR: Value out of range"},  // a whole number: 31744
        {"200", "ERROR: Value out of range"},
        {"3", "ERROR: Value out of range"},
    };
    for (const Case& c : cases) {
      MntFixture fx;
      QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
      auto sheet = fx.open_sheet("fs1");
      QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
      control<QLineEdit>(sheet.get(), 1204)->setText(QString::fromLatin1(c.text));
      // While typing nothing is reported and the record keeps a valid value.
      QVERIFY(fx.prompter.calls_copy().empty());
      QVERIFY(fx.entry_->work->Threads >= 12 && fx.entry_->work->Threads <= 128);
      QVERIFY2(!sheet->set_current(CMntArgsEditDlg::PAGE_CACHE), c.text);
      QCOMPARE(sheet->current_index(), int(CMntArgsEditDlg::PAGE_OPTS));
      QVERIFY(!sheet->page(CMntArgsEditDlg::PAGE_CACHE));
      auto calls = fx.prompter.calls_copy();
      QCOMPARE(calls.size(), size_t{1});
      QCOMPARE(calls[0].caption, QStringLiteral("Halcyra"));
      QString expected = QStringLiteral(
                             "System Threads\n\nNumber of file system threads for async event "
                             "handling.\n\n\n%1\n\nVALID RANGE: 12 to 128\n\nDEFAULT VALUE: 12")
                             .arg(QString::fromLatin1(c.error));
      QCOMPARE(calls[0].text, expected);
    }
  }

  // Several values out of range are each reported, and none is taken.
  void every_out_of_range_value_is_reported() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    control<QLineEdit>(sheet.get(), 1202)->setText(QStringLiteral("64"));
    control<QLineEdit>(sheet.get(), 1238)->setText(QStringLiteral("20000"));
    QCOMPARE(sheet->ApplyChanges(), 13);
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("Async I/O Threads\n\n")), 1);
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("Non-RTIO Token Hold Secs\n\n")), 1);
    QCOMPARE(int(fx.entry_->work->AioThreads), 8);
    QCOMPARE(fx.entry_->work->nrtiotokenhold, 60u);
  }

  void retry_radios() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    QWidget* page = sheet->page(CMntArgsEditDlg::PAGE_OPTS);
    auto* allow = control<QRadioButton>(page, 1240);
    auto* retry_always = control<QRadioButton>(page, 1241);
    auto* retry = control<QLineEdit>(page, 1214);
    QVERIFY(retry_always->isChecked());
    QVERIFY(!retry->isEnabled());
    allow->click();
    QVERIFY(retry->isEnabled());
    retry->setText(QStringLiteral("30"));
    QCOMPARE(fx.entry_->work->IORetryTime, 30u);
    QVERIFY(fx.entry_->work->mntoptions & MNTOPT_IORETRY);
    // Retrying for ever drops the retry time, whatever the box holds.
    retry->setText(QStringLiteral("nonsense"));
    retry_always->click();
    QVERIFY(!retry->isEnabled());
    QCOMPARE(fx.entry_->work->IORetryTime, 0u);
    QVERIFY(!(fx.entry_->work->mntoptions & MNTOPT_IORETRY));
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_CACHE));
    QVERIFY(fx.prompter.calls_copy().empty());
    // The penalty time's derived bit follows its value.
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    control<QLineEdit>(page, 1216)->setText(QStringLiteral("100"));
    QVERIFY(fx.entry_->work->mntoptions & MNTOPT_IOPENALTY);
  }

  void option_check_boxes_and_modified_state() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    auto* page = static_cast<CMntArgsPropOpts*>(sheet->page(CMntArgsEditDlg::PAGE_OPTS));
    QVERIFY(!page->modified());
    const struct {
      int id;
      uint64_t bit;
    } boxes[] = {{1234, 0x1}, {1232, 0x2}, {1233, 0x4}, {1236, 0x2000}, {1237, 0x4000},
                 {1239, 0x4000000}};
    for (const auto& b : boxes) {
      auto* check = control<QCheckBox>(page, b.id);
      const bool was = (fx.entry_->work->mntoptions & b.bit) != 0;
      QCOMPARE(check->isChecked(), was);
      check->click();
      QCOMPARE((fx.entry_->work->mntoptions & b.bit) != 0, !was);
      QVERIFY(page->modified());
      check->click();
      QVERIFY(!page->modified());
    }
    QVERIFY(!sheet->apply_button()->isEnabled());
  }

  // An unconfigured file system is always something to apply.
  void unconfigured_pages_are_modified() {
    MntFixture fx;
    auto sheet = fx.open_sheet("newfs");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    QVERIFY(sheet->page(CMntArgsEditDlg::PAGE_OPTS)->modified());
    QCOMPARE(text_of(sheet->page(CMntArgsEditDlg::PAGE_OPTS), 1204), QStringLiteral("12"));
    QVERIFY(sheet->apply_button()->isEnabled());
  }
};

CLNTCFG_TEST(MntArgsOptsTest);

#include "mntargs_opts_test.moc"
