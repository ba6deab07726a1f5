// The console's pure helpers: quota units and time limits, list texts.
#include <QTest>

#include "console_text.h"
#include "fakes.h"
#include "quota_units.h"
#include "test_registry.h"

class UnitsTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows for the next test: each is a byte count and the number and unit text bytes_to_unit must
  // give. 3 << 29 is 1.5 GB, not a whole number of GB, so the answer drops to 1536 MB. 1000 is no
  // multiple of 1024, so it stays in bytes.
  void bytes_to_unit_picks_largest_exact_unit_data() {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("unit");
    QTest::newRow("zero") << quint64(0) << "0" << "B";
    QTest::newRow("3 GB") << quint64(3ull << 30) << "3" << "GB";
    QTest::newRow("1.5 GB") << quint64(3ull << 29) << "1536" << "MB";
    QTest::newRow("1000") << quint64(1000) << "1000" << "B";
    QTest::newRow("1 EB") << quint64(1ull << 60) << "1" << "EB";
    // UINT64_MAX is odd, so no unit above bytes divides it exactly.
    QTest::newRow("max") << quint64(UINT64_MAX) << "18446744073709551615" << "B";
  }
  // Runs once per row above; each QFETCH name must match an addColumn name.
  void bytes_to_unit_picks_largest_exact_unit() {
    QFETCH(quint64, bytes);
    QFETCH(QString, number);
    QFETCH(QString, unit);
    UnitAmount a = bytes_to_unit(bytes);
    QCOMPARE(QString::fromStdString(a.number), number);
    QCOMPARE(QString::fromStdString(a.unit), unit);
  }

  // Letter case does not matter and a bare K counts as KB. A result of 0 marks rejected text,
  // which includes empty text, spaces on either side, digits, doubled letters, whole words and the
  // KiB form.
  void unit_multiplier_takes_unit_texts_only() {
    QCOMPARE(unit_multiplier("kb"), 1024ull);
    QCOMPARE(unit_multiplier("K"), 1024ull);
    QCOMPARE(unit_multiplier("KB"), 1024ull);
    QCOMPARE(unit_multiplier("mB"), 1ull << 20);
    QCOMPARE(unit_multiplier("b"), 1ull);
    QCOMPARE(unit_multiplier("EB"), 1ull << 60);
    for (const char* bad : {"x", "", "BB", "KBB", "Kilo", " K", "K ", "1", "KiB"})
      QVERIFY2(unit_multiplier(bad) == 0, bad);
  }

  // 1500 minutes is 1440 (one day) plus 60 (one hour) plus 0. Joining the split parts must give
  // 1500 back.
  void minutes_split_and_join() {
    MinutesSplit s = minutes_split(1500);
    QCOMPARE(s.days, 1u);
    QCOMPARE(s.hours, 1u);
    QCOMPARE(s.minutes, 0u);
    QCOMPARE(minutes_join(1, 1, 0), 1500ull);
    QCOMPARE(minutes_join(s.days, s.hours, s.minutes), 1500ull);
  }

  // Only bare decimal digits that fit in 64 bits parse. "18446744073709551616" is one past
  // UINT64_MAX and must fail rather than wrap; signs, commas and spaces anywhere also fail.
  void number_field_parse() {
    uint64_t v = 0;
    QVERIFY(parse_field_u64("42", &v));
    QCOMPARE(v, 42ull);
    QVERIFY(parse_field_u64("18446744073709551615", &v));
    QCOMPARE(v, UINT64_MAX);
    for (const char* bad : {"", " 42", "42 ", "42abc", "abc", "-5", "+5", "1,000", "4 2",
                            "18446744073709551616"})
      QVERIFY2(!parse_field_u64(bad, &v), bad);
  }

  void list_texts() {
    // 86400 + 3600 + 61 seconds is 1 day, 1 hour, 1 minute and 1 second; the text leaves out the
    // seconds.
    QCOMPARE(QString::fromStdString(uptime_text(86400 + 3600 + 61)), QStringLiteral("1d 1h 1m"));
    QCOMPARE(QString::fromStdString(client_id_text(0)), QStringLiteral("N/A"));
    // A nonzero id is shown as uppercase hex without a prefix; 0 is shown as N/A.
    QCOMPARE(QString::fromStdString(client_id_text(0xABCDEF0123ull)), QStringLiteral("ABCDEF0123"));
    QCOMPARE(QString::fromStdString(client_type_text(2)), QStringLiteral("FSM"));
    QCOMPARE(QString::fromStdString(client_type_text(5)), QStringLiteral("Admin"));
    // A type with no name is shown as its number, padded to three digits: 7 becomes 007.
    // 0x80000000 is shown whole and unsigned.
    QCOMPARE(QString::fromStdString(client_type_text(7)), QStringLiteral("007"));
    QCOMPARE(QString::fromStdString(client_type_text(0x80000000u)), QStringLiteral("2147483648"));
    // A size past the library's signed 64-bit argument, whole.
    FakeAdmin sizes;
    QCOMPARE(QString::fromStdString(size_text(sizes, 1ull << 63)), QStringLiteral("8.00 EB"));
    // 1536 bytes is 1.5 KB, shown with two decimals.
    QCOMPARE(QString::fromStdString(size_text(sizes, 1536)), QStringLiteral("1.50 KB"));
    QCOMPARE(QString::fromStdString(fsm_state_text(0)), QStringLiteral("!!Unknown!!"));
    QCOMPARE(QString::fromStdString(multipath_text(5)), QStringLiteral("Multi-Path Method: Cycle"));
    QCOMPARE(QString::fromStdString(multipath_text(9)), QStringLiteral("Multi-Path Method: Unknown"));
    // A zero total yields these values: 100 used when nothing is free, and 500 free when 5 is
    // free.
    QCOMPARE(used_percent(0, 0), 100);
    QCOMPARE(free_percent(0, 5), 500);
    QCOMPARE(used_percent(1000, 250), 75);
    FakeAdmin api;
    // 250 free blocks of 4096 bytes is 1,024,000 bytes, which is 1000.00 KB; 250 of 1000 is 25%.
    QCOMPARE(QString::fromStdString(free_blocks_text(api, 1000, 250, 4096)),
             QStringLiteral("250 (1000.00 KB) (25%)"));
  }

  // Counts of the whole 64-bit range keep their value through the per
  // cents and sizes the panes and pages show: x 100 and x block size need
  // more than 64 bits, and a count past 2^63 is no negative number.
  void large_counts_are_not_wrapped() {
    // In the second row, UINT64_MAX / 4 is just under a quarter of the total, so free is 24.99…%,
    // truncated to 24, and used is 76. In the last row the results are pinned at the int limits.
    const uint64_t k62 = 1ull << 62, k63 = 1ull << 63;
    struct Percent {
      uint64_t total, free;
      int used, free_pc;
    } const percents[] = {{k63, k62, 50, 50},
                          {UINT64_MAX, UINT64_MAX / 4, 76, 24},
                          {k62, k62, 0, 100},
                          {0, UINT64_MAX, INT32_MIN, INT32_MAX}};
    for (const Percent& c : percents) {
      QCOMPARE(used_percent(c.total, c.free), c.used);
      QCOMPARE(free_percent(c.total, c.free), c.free_pc);
    }
    // 2^62 × 100 needs more than 64 bits, yet the whole-range percentage must still come out as
    // 100.
    QCOMPARE(percent_of(k62, k62), int64_t{100});
    FakeAdmin api;
    struct Size {
      uint64_t blocks;
      uint32_t block_size;
      const char* text;
    } const sizes[] = {{1ull << 52, 4096, "4503599627370496 (16.00 EB)"},
                       {k63, 1, "9223372036854775808 (8.00 EB)"},
                       {1ull << 40, 4096, "1099511627776 (4.00 PB)"}};
    // 2^52 blocks of 4096 bytes is 2^64 bytes, or 16 EB, which is one past the uint64 range. 2^40
    // × 4096 is 2^52 bytes, or 4 PB.
    for (const Size& c : sizes)
      QCOMPARE(QString::fromStdString(blocks_text(api, c.blocks, c.block_size)),
               QString::fromLatin1(c.text));
  }
};

// Returns a new UnitsTest, owned by the caller.
std::unique_ptr<QObject> make_units_test() { return std::make_unique<UnitsTest>(); }

#include "units_test.moc"
