// The window placement record: its byte layout, and the two ways a stored
// placement is fitted to the desktop.
#include <QTest>
#include <QWidget>

#include "programs/qtcommon/placement.h"
#include "test_classes.h"

using xrqt::PlacementFit;
using xrqt::WindowPlacement;

class PlacementTest : public QObject {
  Q_OBJECT

 private slots:
  void recordLayout() {
    WindowPlacement wp{44, 2, 3, -1, -2, -3, -4, 10, 20, 30, 40};
    uint8_t b[xrqt::WINDOW_PLACEMENT_SIZE];
    xrqt::placement_encode(wp, b);
    QCOMPARE(int(b[0]), 44);
    QCOMPARE(int(b[4]), 2);
    QCOMPARE(int(b[8]), 3);
    QCOMPARE(int(b[12]), 0xff);
    QCOMPARE(int(b[15]), 0xff);
    QCOMPARE(int(b[16]), 0xfe);
    QCOMPARE(int(b[28]), 10);
    QCOMPARE(int(b[40]), 40);
    WindowPlacement back{};
    QVERIFY(xrqt::placement_decode(b, &back));
    QCOMPARE(back.min_y, -2);
    QCOMPARE(back.max_y, -4);
    QCOMPARE(back.bottom, 40);

    // Little-endian across all four bytes, signed fields kept.
    wp.left = -7;
    wp.right = 0x01020304;
    xrqt::placement_encode(wp, b);
    QCOMPARE(int(b[28]), 0xF9);
    QCOMPARE(int(b[31]), 0xFF);
    QCOMPARE(int(b[36]), 0x04);
    QCOMPARE(int(b[39]), 0x01);
    QVERIFY(xrqt::placement_decode(b, &back));
    QCOMPARE(back.left, -7);
    QCOMPARE(back.right, 0x01020304);
  }

  // Another length field is reported, and every field is still decoded.
  void decodeReportsAnotherLength() {
    WindowPlacement wp{40, 0, 1, 0, 0, 0, 0, 5, 6, 7, 8};
    uint8_t b[xrqt::WINDOW_PLACEMENT_SIZE];
    xrqt::placement_encode(wp, b);
    WindowPlacement back{};
    QVERIFY(!xrqt::placement_decode(b, &back));
    QCOMPARE(back.length, uint32_t{40});
    QCOMPARE(back.bottom, 8);
  }

  void fitToDesktop_data() {
    QTest::addColumn<int>("rule");
    QTest::addColumn<QRect>("stored");  // left, top and right, bottom as corners
    QTest::addColumn<QRect>("expected");
    const int far = int(PlacementFit::kKeepFarEdges);
    const int size = int(PlacementFit::kKeepSize);
    auto edges = [](int l, int t, int r, int b) { return QRect(QPoint(l, t), QPoint(r, b)); };
    QTest::newRow("far: on the desktop") << far << edges(100, 100, 400, 300)
                                         << QRect(QPoint(100, 100), QPoint(399, 299));
    // Far right and below: the left and top edges come back, right and bottom
    // stay, so the window grows.
    QTest::newRow("far: beyond the desktop") << far << edges(2000, 1500, 2300, 1700)
                                             << QRect(QPoint(900, 700), QPoint(2299, 1699));
    QTest::newRow("far: negative corner") << far << edges(-50, -20, 300, 200)
                                          << QRect(QPoint(0, 0), QPoint(299, 199));
    QTest::newRow("far: inverted") << far << edges(300, 200, 100, 50)
                                   << QRect(QPoint(300, 200), QPoint(299, 199));
    QTest::newRow("far: huge") << far << edges(10, 10, 2000000000, 2000000000)
                               << QRect(QPoint(10, 10), QPoint(10 + 16383, 10 + 16383));
    QTest::newRow("size: on the desktop") << size << edges(100, 100, 400, 300)
                                          << QRect(100, 100, 300, 200);
    QTest::newRow("size: beyond the desktop") << size << edges(2000, 1500, 2300, 1700)
                                              << QRect(900, 700, 300, 200);
    // The corner is raised to 0 and the window keeps its size.
    QTest::newRow("size: negative corner") << size << edges(-30, -40, 370, 260)
                                           << QRect(0, 0, 400, 300);
    QTest::newRow("size: huge") << size << edges(-2000000000, 0, 2000000000, 50)
                                << QRect(0, 0, 16384, 50);
  }

  void fitToDesktop() {
    QFETCH(int, rule);
    QFETCH(QRect, stored);
    QFETCH(QRect, expected);
    WindowPlacement wp{};
    wp.length = 44;
    wp.flags = xrqt::WPF_RESTORETOMAXIMIZED;
    wp.show_cmd = xrqt::SW_SHOWMAXIMIZED;
    wp.left = stored.left();
    wp.top = stored.top();
    wp.right = stored.right();
    wp.bottom = stored.bottom();
    QCOMPARE(xrqt::placement_fit(wp, QRect(0, 0, 1000, 800), PlacementFit(rule)), expected);
  }

  // The desktop need not start at 0: the limits are its own right and bottom.
  void reachableOnAnOffsetDesktop() {
    QRect desk(-1000, 200, 1000, 600);
    QCOMPARE(xrqt::placement_reachable(QPoint(50, 900), desk), QPoint(-100, 700));
    QCOMPARE(xrqt::placement_reachable(QPoint(-500, 300), desk), QPoint(-500, 300));
  }

  // The record of a plain window says where it is, shown normally.
  void placementOfAWindow() {
    QWidget w;
    w.setGeometry(40, 50, 420, 310);
    WindowPlacement wp = xrqt::placement_get(&w);
    QCOMPARE(wp.length, uint32_t{44});
    QCOMPARE(wp.show_cmd, xrqt::SW_SHOWNORMAL);
    QCOMPARE(wp.flags, uint32_t{0});
    QCOMPARE(wp.min_x, -1);
    QCOMPARE(wp.max_y, -1);
    QCOMPARE(QRect(QPoint(wp.left, wp.top), QPoint(wp.right - 1, wp.bottom - 1)),
             QRect(40, 50, 420, 310));
  }
};

std::unique_ptr<QObject> make_placement_test() { return std::make_unique<PlacementTest>(); }

#include "placement_test.moc"
