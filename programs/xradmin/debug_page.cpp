// Debug page (dialog 115): one box per bit of the FSM's debug mask and the
// mask as text; a click changes one bit of the FSM's mask and sends it. The
// mask changed is the one the FSM has right before the click is sent, read
// again then, not the one displayed: bits another administrator set or
// cleared since the page read the mask stay as they are. The boxes and the
// text show the mask the FSM was last known to have (read when the page
// opened or for a click, set by a request that succeeded, or read again
// after one that did not): a click whose mask cannot be read or sent, or is
// refused, is undone and said.
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cstdio>

#include "admin_api.h"
#include "console_pages.h"
#include "controls.h"
#include "resource.h"
#include "winsim/msgbox.h"

const int debug_flag_ids[32] = {1052, 1053, 1054, 1055, 1056, 1057, 1058, 1059, 1060, 1061, 1062,
                                1063, 1064, 1065, 1066, 1067, 1068, 1069, 1070, 1071, 1072, 1073,
                                1074, 1075, 1081, 1076, 1077, 1078, 1079, 1080, 1082, 1083};

const char* const debug_flag_texts[32] = {
    "General Details (0x1)",         "Socket Management (0x2)",
    "Message Header (0x4)",          "Client Connection (0x8)",
    "VFS Calls (0x10)",              "VOPS Calls (0x20)",
    "Allocation (0x40)",             "Inode Management (0x80)",
    "Token Management (0x100)",      "Phantom Inode (0x200)",
    "Inode Attribute (0x400)",       "Bandwidth Management (0x800)",
    "mbuf Activity (0x1000)",        "Administrative Tap (AT) (0x2000)",
    "I/O (0x4000)",                  "Data Migration (0x8000)",
    "B+Trees (0x10000)",             "Transactions (0x20000)",
    "Journal Logging (0x40000)",     "Memory Management (0x80000)",
    "QOS Realtime I/O (0x100000)",   "External API (0x200000)",
    "Windows Security (0x400000)",   "RBTree (0x800000)",
    "Once Only (0x1000000)",         "Extended Buffers (0x2000000)",
    "Extended Directories (0x4000000)", "Queues (0x8000000)",
    "Extended Inodes (0x10000000)",  "In-core Binary Trees (0x20000000)",
    "In-core Alloc Trees (0x40000000)", "Development (0x80000000)"};

namespace {

QString mask_text(uint32_t mask) { return QString::asprintf("0x%08X", mask); }

}  // namespace

DebugPage::DebugPage(const ConsoleEnv& env, ConsoleState& state, QWidget* parent)
    : PropertyPage(parent), env_(env), state_(state) {
  setObjectName(dialog_name(IDD_DEBUG_PAGE));
  setWindowTitle(QStringLiteral("Debug"));
  auto* layout = new QVBoxLayout(this);
  auto* basic = new QGroupBox(QStringLiteral("Basic"), this);
  basic->setObjectName(QStringLiteral("Basic"));
  auto* advanced = new QGroupBox(QStringLiteral("Advanced"), this);
  advanced->setObjectName(QStringLiteral("Advanced"));
  auto* bl = new QGridLayout(basic);
  auto* al = new QGridLayout(advanced);
  // 32 boxes in two groups: rows close together, so the sheet fits an
  // 800 x 600 screen.
  for (QGridLayout* gl : {bl, al}) gl->setVerticalSpacing(0);
  for (int bit = 0; bit < 32; ++bit) {
    QGroupBox* group = bit < 16 ? basic : advanced;
    QGridLayout* gl = bit < 16 ? bl : al;
    auto* box = make_control<QCheckBox>(group, debug_flag_ids[bit],
                                        QString::fromLatin1(debug_flag_texts[bit]));
    gl->addWidget(box, (bit % 16) / 2, bit % 2);
    connect(box, &QCheckBox::clicked, this, [this, bit](bool checked) { on_flag_clicked(bit, checked); });
  }
  layout->addWidget(basic);
  layout->addWidget(advanced);
  auto* form = new QFormLayout;
  auto* current = make_control<QLineEdit>(this, IDC_DBG_CURRENT);
  current->setReadOnly(true);
  form->addRow(QStringLiteral("Current Setting:"), current);
  layout->addLayout(form);
}

void DebugPage::show_mask(uint32_t mask) {
  for (int bit = 0; bit < 32; ++bit)
    find_control<QCheckBox>(this, debug_flag_ids[bit])->setChecked((mask >> bit) & 1u);
  find_control<QLineEdit>(this, IDC_DBG_CURRENT)->setText(mask_text(mask));
}

void DebugPage::init_page() {
  uint32_t mask = 0;
  if (env_.admin->fsm_get_debug(state_.current_fsm, &mask) != 0) return;
  show_mask(mask);
}

void DebugPage::on_flag_clicked(int bit, bool checked) {
  uint32_t known = 0;
  if (env_.admin->fsm_get_debug(state_.current_fsm, &known) != 0) {
    // The FSM's mask cannot be read: nothing is sent, and the boxes stay as
    // they were.
    find_control<QCheckBox>(this, debug_flag_ids[bit])->setChecked(!checked);
    env_.prompter->show(this, QStringLiteral("ERROR"), QStringLiteral("Cannot get debug flags"),
                        MB_ICONERROR);
    return;
  }
  uint32_t mask = checked ? known | (1u << bit) : known & ~(1u << bit);
  if (env_.admin->fsm_set_debug(state_.current_fsm, &mask) != 0) {
    // Not taken as sent: the boxes and the text show the mask the FSM
    // reports now (a refusal may leave it with another mask than before),
    // or, when that cannot be read, the one it had.
    uint32_t now = 0;
    show_mask(env_.admin->fsm_get_debug(state_.current_fsm, &now) == 0 ? now : known);
    env_.prompter->show(this, QStringLiteral("ERROR"), QStringLiteral("Set debug failed"), MB_OK);
    return;
  }
  show_mask(mask);
}
