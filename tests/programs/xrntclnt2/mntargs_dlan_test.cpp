// The Distributed LAN page over a fake adapter list: the interface rows,
// the LAN modes and their boxes, choosing server interfaces (one address per
// card), the NIC blocks a server record gets and how they show again, and
// the checks when the page is left or applied.
#include <QPushButton>
#include <QRadioButton>

#include "mntargs_dlan.h"
#include "mntargs_page.h"
#include "mntargs_test_fixture.h"
#include "winsim/xrfsdev.h"

using namespace mntargs_test;

namespace {

using Page = CMntArgsPropDlan;

// Two adapter records of one card (one address each), and a second card
// with two addresses.
void add_adapters(FakeAdapters& a) {
  a.add("eth0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {{10, 0, 0, 1}});
  a.add("eth0:1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {{10, 0, 0, 2}});
  a.add("eth1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, {{192, 168, 1, 5}, {192, 168, 1, 6}});
}

Page* dlan_page(CMntArgsEditDlg* sheet) {
  if (!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN)) return nullptr;
  return static_cast<Page*>(sheet->page(CMntArgsEditDlg::PAGE_DLAN));
}

QTreeWidgetItem* address_row(Page* page, const char* text) {
  for (QTreeWidgetItem* r : page->rows())
    if (r->text(0) == QLatin1String(text)) return r;
  return nullptr;
}

// Clicks a row of the interface list.
void click(Page* page, const char* text) {
  QTreeWidgetItem* r = address_row(page, text);
  QVERIFY2(r, text);
  page->nic_list()->setCurrentItem(r);
}

// "text:image" of every row in list order.
QStringList images(Page* page) {
  QStringList out;
  for (QTreeWidgetItem* r : page->rows())
    out << QStringLiteral("%1:%2").arg(r->text(0)).arg(Page::row_image(r));
  return out;
}

}  // namespace

class MntArgsDlanTest : public QObject {
  Q_OBJECT

 private slots:
  void interface_rows_and_modes() {
    MntFixture fx;
    add_adapters(fx.adapters);
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = dlan_page(sheet.get());
    QVERIFY(page);
    QCOMPARE(images(page), (QStringList{"00-11-22-33-44-55:124", "10.0.0.1:122", "10.0.0.2:122",
                                        "00-11-22-33-44-66:124", "192.168.1.5:122"}));
    QCOMPARE(address_row(page, "00-11-22-33-44-55")->text(1), QStringLiteral("eth0 - eth0 card"));
    QCOMPARE(address_row(page, "192.168.1.5")->text(1), QStringLiteral("IPV4 Address"));
    QVERIFY(control<QRadioButton>(page, 1409)->isChecked());
    QVERIFY(!page->nic_list()->isEnabled());
    QVERIFY(!control<QLineEdit>(page, 1406)->isEnabled());
    QCOMPARE(control<QLineEdit>(page, 1403)->text(), QStringLiteral("256K"));
    QCOMPARE(control<QLineEdit>(page, 1405)->text(), QStringLiteral("64K"));
    QVERIFY(!page->modified());

    control<QRadioButton>(page, 1400)->click();
    QVERIFY(fx.entry_->work->mntoptions & MNTOPT_DLAN_CLIENT);
    QVERIFY(control<QLineEdit>(page, 1406)->isEnabled());
    QVERIFY(!control<QLineEdit>(page, 1402)->isEnabled());
    QVERIFY(page->modified());
    control<QRadioButton>(page, 1401)->click();
    QVERIFY(!(fx.entry_->work->mntoptions & MNTOPT_DLAN_CLIENT));
    QVERIFY(fx.entry_->work->mntoptions & MNTOPT_DLAN_SERVER);
    QVERIFY(page->nic_list()->isEnabled());
    QVERIFY(control<QLineEdit>(page, 1402)->isEnabled());
  }

  // Choosing interfaces, writing them through Apply and seeing them again.
  void server_interfaces_round_trip() {
    MntFixture fx;
    add_adapters(fx.adapters);
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    {
      auto sheet = fx.open_sheet("fs1");
      Page* page = dlan_page(sheet.get());
      control<QRadioButton>(page, 1401)->click();
      click(page, "10.0.0.1");
      click(page, "10.0.0.2");  // the same card: the first one goes
      click(page, "192.168.1.5");
      click(page, "00-11-22-33-44-66");  // a header row never changes
      QCOMPARE(images(page),
               (QStringList{"00-11-22-33-44-55:124", "10.0.0.1:122", "10.0.0.2:123",
                            "00-11-22-33-44-66:124", "192.168.1.5:123"}));
      // A click on a checked row takes it back, and another click again.
      click(page, "192.168.1.5");
      QCOMPARE(Page::row_image(address_row(page, "192.168.1.5")), int(Page::IMG_UNCHECKED));
      click(page, "192.168.1.5");
      QCOMPARE(Page::row_image(address_row(page, "192.168.1.5")), int(Page::IMG_CHECKED));
      control<QLineEdit>(page, 1402)->setText(QStringLiteral("32"));

      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), 0);
    }
    MntArgs* r = MntFixture::stored("fs1");
    QVERIFY(r);
    QVERIFY(r->mntoptions & MNTOPT_DLAN_SERVER);
    QCOMPARE(r->numnicargs, 2u);
    QCOMPARE(QString(r->nics[0].name), QStringLiteral("001122334455"));
    QCOMPARE(r->nics[0].flags, DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS);
    QCOMPARE(QString(r->nics[1].name), QStringLiteral("001122334466"));
    QCOMPARE(r->nics[1].flags, DLAN_NIC_PRESENT);
    const uint8_t v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 5};
    QVERIFY(memcmp(r->nics[1].addr, v4, 16) == 0);
    QCOMPARE(r->nics[1].Sbufcount, 32u);
    QCOMPARE(r->dlan_global.Sbufcount, 32u);
    MntArgsFree(&r);
    QCOMPARE(winsim::xrfs_mount_log().back().numnicargs, 2u);

    // Shown again: a card without a particular address checks its rows.
    auto sheet = fx.open_sheet("fs1");
    Page* page = dlan_page(sheet.get());
    QVERIFY(control<QRadioButton>(page, 1401)->isChecked());
    QCOMPARE(images(page), (QStringList{"00-11-22-33-44-55:124", "10.0.0.1:123", "10.0.0.2:123",
                                        "00-11-22-33-44-66:124", "192.168.1.5:123"}));
    QVERIFY(!page->modified());
  }

  void transfer_size_must_be_whole_kilobytes() {
    MntFixture fx;
    add_adapters(fx.adapters);
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = dlan_page(sheet.get());
    control<QRadioButton>(page, 1401)->click();
    click(page, "192.168.1.5");
    control<QLineEdit>(page, 1403)->setText(QStringLiteral("1500"));
    QCOMPARE(fx.entry_->work->dlan_global.Sbufsize, 256u);  // not taken while typing
    QVERIFY(fx.prompter.calls_copy().empty());
    QCOMPARE(sheet->ApplyChanges(), 13);
    auto calls = fx.prompter.calls_copy();
    QCOMPARE(calls.size(), size_t{1});
    QCOMPARE(calls[0].caption, QStringLiteral("Client Configuration"));
    QCOMPARE(calls[0].text, QStringLiteral("'Transfer Buffer Size' must be a multiple of 1024 (1KB)"));
    control<QLineEdit>(page, 1403)->setText(QStringLiteral("512K"));
    QCOMPARE(fx.entry_->work->dlan_global.Sbufsize, 512u);
  }

  void server_needs_an_interface() {
    MntFixture fx;
    add_adapters(fx.adapters);
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = dlan_page(sheet.get());
    control<QRadioButton>(page, 1401)->click();
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    QCOMPARE(fx.prompter.count(QStringLiteral("At least 1 NIC must be selected\nfor DLAN servers")),
             1);
    QCOMPARE(sheet->current_index(), int(CMntArgsEditDlg::PAGE_DLAN));
  }

  void client_time_outs_are_checked() {
    struct Case {
      const char* text;
      const char* expected_prefix;
    };
    const Case cases[] = {
        {"abc", "Client Read Timeout\n\nERROR: Invalid number."},
        {"30x", "Client Read Timeout\n\nERROR: Invalid number."},
        {"0k3", "Client Read Timeout\n\nERROR: Invalid number."},  // parse_size alone reads 3
        {"", "Client Read Timeout\n\nERROR: No number was specified."},
        {"500", "DLAN Read Timeout\n\nTimeout for DLAN read requests.\n\nERROR: Value out of range."},
    };
    for (const Case& c : cases) {
      MntFixture fx;
      add_adapters(fx.adapters);
      QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
      auto sheet = fx.open_sheet("fs1");
      Page* page = dlan_page(sheet.get());
      control<QRadioButton>(page, 1400)->click();
      control<QLineEdit>(page, 1406)->setText(QString::fromLatin1(c.text));
      QCOMPARE(sheet->ApplyChanges(), 13);
      QVERIFY2(fx.prompter.count_prefix(QString::fromLatin1(c.expected_prefix)) == 1, c.text);
      QVERIFY(fx.system.calls_copy().empty());
    }
  }

  // A box's text longer than what is read from it: the number the page
  // takes is the one the box shows, never the front of a longer text whose
  // tail is another number or a word ("30", blanks, "0" is not 30).
  void boxes_take_only_what_they_show() {
    enum Mode { CLIENT, SERVER };
    struct Case {
      int box;
      Mode mode;
      const char* number;
      const char* tail;
      uint32_t scale;  // bytes per unit of the record's field
      uint32_t (*field)(const MntArgs*);
    };
    const Case cases[] = {
        {1406, CLIENT, "30", "0", 1, [](const MntArgs* r) { return r->px_read_timeout; }},
        {1407, CLIENT, "45", "x", 1, [](const MntArgs* r) { return r->px_write_timeout; }},
        {1402, SERVER, "16", "9", 1, [](const MntArgs* r) { return r->dlan_global.Sbufcount; }},
        {1403, SERVER, "2048", "1", 1024, [](const MntArgs* r) { return r->dlan_global.Sbufsize; }},
        {1405, SERVER, "4096", "k", 1024, [](const MntArgs* r) { return r->dlan_global.Windowsize; }},
        {1404, SERVER, "8", "0", 1, [](const MntArgs* r) { return r->dlan_global.Ndmons; }},
    };
    for (const Case& c : cases)
      for (int blanks : {20, 29, 31, 40}) {
        MntFixture fx;
        add_adapters(fx.adapters);
        QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
        auto sheet = fx.open_sheet("fs1");
        Page* page = dlan_page(sheet.get());
        control<QRadioButton>(page, c.mode == CLIENT ? 1400 : 1401)->click();
        auto* box = control<QLineEdit>(page, c.box);
        box->setText(QString::fromLatin1(c.number) + QString(blanks, QLatin1Char(' ')) +
                     QString::fromLatin1(c.tail));
        const QByteArray shown = box->text().toLatin1();
        int64_t value = 0;
        const bool number = mntargs_parse_number(shown, &value);
        const uint32_t taken = c.field(fx.entry_->work);
        const QByteArray what = QByteArray::number(c.box) + " \"" + shown + "\"";
        // Read while typing: a text that is not one number reads as 0.
        if (number)
          QVERIFY2(taken == uint32_t(value / c.scale), what.constData());
        else
          QVERIFY2(taken == 0, what.constData());
      }
  }

  // The kilobyte fields' every value reads back from its box whole, also
  // beyond 32 bits of bytes: a record the page did not change is not
  // refused for a value its boxes show (disabled outside server mode), and
  // keeps it.
  void kilobyte_fields_read_back_whole() {
    struct Case {
      uint64_t mode;  // option bits of the LAN mode
      uint32_t kilobytes;
    } const cases[] = {{MNTOPT_DLAN_CLIENT, 4194304}, {MNTOPT_DLAN_CLIENT, 0xFFFFFFFF},
                       {0, 0xFFFFFFFF}};
    for (const Case& c : cases) {
      MntFixture fx;
      add_adapters(fx.adapters);
      QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
      MntArgs* r = MntFixture::stored("fs1");
      QVERIFY(r);
      r->dlan_global.Windowsize = c.kilobytes;
      r->dlan_global.Sbufsize = c.kilobytes;
      r->mntoptions |= c.mode;
      uint64_t all = MNTMASK_ALL;
      QCOMPARE(FstabWriteMntArgs(r, &all), 0);
      MntArgsFree(&r);
      auto sheet = fx.open_sheet("fs1");
      QVERIFY(dlan_page(sheet.get()));
      QCOMPARE(sheet->ApplyChanges(), 0);
      QVERIFY(fx.prompter.calls_copy().empty());
      QCOMPARE(fx.entry_->work->dlan_global.Windowsize, c.kilobytes);
      QCOMPARE(fx.entry_->work->dlan_global.Sbufsize, c.kilobytes);
    }
  }

  // A LAN server whose record has a NIC block for a card that is down (its
  // cable out: the scan lists no row for it) and one for a card that is up
  // with two addresses (a block for no particular address, so both rows show
  // checked). Showing the page and applying another page's change, or OK
  // with nothing changed, keeps both blocks as they were (and the buffer
  // count no box shows); unchecking the up card's rows drops only its block;
  // a changed global value reaches every block.
  void nic_blocks_of_cards_not_shown_are_kept() {
    MntFixture fx;
    add_adapters(fx.adapters);
    adapter_source_entry_t down;
    down.name = "eth9";
    down.description = "eth9 card";
    down.oper_status = ADAPTER_OPER_DOWN;
    down.hwaddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};
    adapter_source_addr_t a{};
    a.family = AF_INET;
    memcpy(a.bytes, "\x0a\x09\x09\x09", 4);
    down.addrs.push_back(a);
    fx.adapters.list.push_back(down);
    {
      MntArgs* r = MntArgsNew();
      snprintf(r->fsname, sizeof r->fsname, "fs1");
      snprintf(r->fsdispname, sizeof r->fsdispname, "fs1");
      snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
      snprintf(r->fstab_key, sizeof r->fstab_key, "E:");
      r->mntoptions |= MNTOPT_DLAN_SERVER;
      r->dlan_global.Lbufcount = 16;  // no box shows it; valid, it stays
      DlanBlock up = r->dlan_global;
      memcpy(up.name, "001122334455", 13);
      up.flags = DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS;
      DlanBlock off = r->dlan_global;
      memcpy(off.name, "0011223344aa", 13);
      const uint8_t v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 9, 9, 9};
      memcpy(off.addr, v4, 16);
      off.flags = DLAN_NIC_PRESENT;
      r->nics[0] = off;
      r->nics[1] = up;
      r->numnicargs = 2;
      uint64_t all = MNTMASK_ALL;
      QCOMPARE(FstabWriteMntArgs(r, &all), 0);
      MntArgsFree(&r);
      char text[512];
      QCOMPARE(FsMountByName("fs1", text, sizeof text), 0);
    }
    MntArgs* before = MntFixture::stored("fs1");
    QVERIFY(before && before->numnicargs == 2);
    auto same_nics = [&](const MntArgs* r) {
      return r->numnicargs == before->numnicargs &&
             memcmp(r->nics, before->nics, sizeof r->nics[0] * r->numnicargs) == 0 &&
             memcmp(&r->dlan_global, &before->dlan_global, sizeof r->dlan_global) == 0;
    };
    {
      // OK with nothing changed, the page shown: nothing is done.
      auto sheet = fx.open_sheet("fs1");
      Page* page = dlan_page(sheet.get());
      QCOMPARE(images(page), (QStringList{"00-11-22-33-44-55:124", "10.0.0.1:123", "10.0.0.2:123",
                                          "00-11-22-33-44-66:124", "192.168.1.5:122"}));
      sheet->accept();
      QCOMPARE(sheet->result(), int(QDialog::Accepted));
      QVERIFY(fx.system.calls_copy().empty());
      QVERIFY(same_nics(fx.entry_->work));
    }
    {
      // Another page's change: the record is written with both blocks.
      auto sheet = fx.open_sheet("fs1");
      QVERIFY(dlan_page(sheet.get()));
      QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
      control<QLineEdit>(sheet->page(CMntArgsEditDlg::PAGE_OPTS), 1204)->setText("16");
      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), 0);
    }
    MntArgs* r = MntFixture::stored("fs1");
    QVERIFY(r);
    QCOMPARE(r->Threads, uint16_t{16});
    QVERIFY(same_nics(r));
    MntArgsFree(&r);
    QCOMPARE(winsim::xrfs_mount_log().back().numnicargs, 2u);
    {
      // The up card's rows unchecked and a new card checked; the buffer
      // count changed.
      auto sheet = fx.open_sheet("fs1");
      Page* page = dlan_page(sheet.get());
      click(page, "10.0.0.1");
      click(page, "10.0.0.2");
      click(page, "192.168.1.5");
      control<QLineEdit>(page, 1402)->setText(QStringLiteral("32"));
      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), 0);
    }
    r = MntFixture::stored("fs1");
    QVERIFY(r);
    QCOMPARE(r->numnicargs, 2u);
    // The store keeps the blocks by card.
    const DlanBlock* kept = nullptr;
    const DlanBlock* added = nullptr;
    for (uint32_t i = 0; i < r->numnicargs; ++i) {
      if (QString(r->nics[i].name) == QStringLiteral("0011223344aa")) kept = &r->nics[i];
      if (QString(r->nics[i].name) == QStringLiteral("001122334466")) added = &r->nics[i];
    }
    QVERIFY(kept && added);
    QCOMPARE(kept->Sbufcount, 32u);
    QCOMPARE(kept->flags, DLAN_NIC_PRESENT);
    QCOMPARE(added->Sbufcount, 32u);
    QCOMPARE(r->dlan_global.Lbufcount, 16u);
    MntArgsFree(&r);
    MntArgsFree(&before);
  }

  void no_adapter_is_reported() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = dlan_page(sheet.get());
    QVERIFY(page);
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("Error loading NIC bindings")), 1);
    QCOMPARE(page->nic_list()->topLevelItemCount(), 0);
  }
};

CLNTCFG_TEST(MntArgsDlanTest);

#include "mntargs_dlan_test.moc"
