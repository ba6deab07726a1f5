// Stripe Group Properties page (dialog 120): the selected stripe group's
// figures and flags; Up and Down send the request at once, and the buttons
// then show the state the group reports. A request that fails is said. The
// request is for the group the page shows, by its name: the FSM's groups
// may have changed order since, and a group no longer there is not replaced
// by whichever has its index now.
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "admin_api.h"
#include "console_pages.h"
#include "console_text.h"
#include "controls.h"
#include "resource.h"
#include "winsim/msgbox.h"

SgPage::SgPage(const ConsoleEnv& env, ConsoleState& state, QWidget* parent)
    : PropertyPage(parent), env_(env), state_(state) {
  setObjectName(dialog_name(IDD_SG_PAGE));
  setWindowTitle(QStringLiteral("Stripe Group Properties"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  auto* name = make_control<QLineEdit>(this, IDC_SG_NAME);
  name->setReadOnly(true);
  form->addRow(QStringLiteral("Stripe Group Name:"), name);
  layout->addLayout(form);
  auto* status = new QGroupBox(QStringLiteral("Status"), this);
  auto* sl = new QVBoxLayout(status);
  sl->addWidget(make_control<QRadioButton>(status, IDC_SG_UP, QStringLiteral("Up")));
  sl->addWidget(make_control<QRadioButton>(status, IDC_SG_DOWN, QStringLiteral("Down")));
  layout->addWidget(status);
  auto* cfg = new QGroupBox(QStringLiteral("Configuration"), this);
  auto* cl = new QFormLayout(cfg);
  cl->addRow(QStringLiteral("Stripe Breadth (blocks):"), make_control<QLabel>(cfg, IDC_SG_BREADTH));
  cl->addRow(QStringLiteral("Stripe Depth (units):"), make_control<QLabel>(cfg, IDC_SG_DEPTH));
  struct Box {
    int id;
    const char* text;
  };
  const Box boxes[] = {{IDC_SG_EXCLUSIVE, "Exclusive"}, {IDC_SG_METADATA, "Metadata"},
                       {IDC_SG_JOURNAL, "Journal"}, {IDC_SG_REALTIME, "Realtime"}};
  for (const Box& b : boxes) {
    auto* box = make_control<QCheckBox>(cfg, b.id, QString::fromLatin1(b.text));
    box->setEnabled(false);
    cl->addRow(box);
  }
  cl->addRow(make_control<QLabel>(cfg, IDC_SG_MPMETHOD, QStringLiteral("MP Method")));
  layout->addWidget(cfg);
  auto* uform = new QFormLayout;
  auto* bar = make_control<QProgressBar>(this, IDC_SG_USAGE);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);  // the text beside it gives the figure
  uform->addRow(QStringLiteral("Usage:"), bar);
  uform->addRow(QString(), make_control<QLabel>(this, IDC_SG_PERCENT));
  uform->addRow(QStringLiteral("Total Blocks:"), make_control<QLabel>(this, IDC_SG_TOTAL));
  uform->addRow(QStringLiteral("Free Blocks:"), make_control<QLabel>(this, IDC_SG_FREE));
  layout->addLayout(uform);

  connect(find_control<QRadioButton>(this, IDC_SG_UP), &QRadioButton::clicked, this,
          [this] { change_state(true); });
  connect(find_control<QRadioButton>(this, IDC_SG_DOWN), &QRadioButton::clicked, this,
          [this] { change_state(false); });
}

void SgPage::show_state() {
  auto* up = find_control<QRadioButton>(this, IDC_SG_UP);
  auto* down = find_control<QRadioButton>(this, IDC_SG_DOWN);
  if (up_read_ >= 0) {
    (up_read_ ? up : down)->setChecked(true);
    return;
  }
  // Never read: neither button, as the page opened.
  for (QRadioButton* b : {up, down}) {
    b->setAutoExclusive(false);
    b->setChecked(false);
    b->setAutoExclusive(true);
  }
}

int SgPage::shown_group_index(bool up) {
  AdminApi& api = *env_.admin;
  const QString failed =
      up ? QStringLiteral("Up stripe group failed") : QStringLiteral("Down stripe group failed");
  auto refuse = [&](const QString& text) {
    show_state();
    env_.prompter->show(this, QStringLiteral("ERROR"), text, MB_OK);
    return -1;
  };
  // A page that shows no group names none to act on.
  if (!named_) return refuse(failed);
  // The FSM's groups may have changed since the page read them: the group
  // at the index shown is taken only when it still has the name shown, else
  // the group of that name is looked for. A group no longer listed is said
  // to be gone only when every group could be read.
  StripeGroupInfo sg{};
  // Names are compared whole: a name that fills its field has no
  // terminator, and one cut short could be another group's.
  if (api.stripe_group_stat(state_.current_fsm, state_.selected_sg, &sg) == 0 &&
      name_ == field_name(sg.name, sizeof sg.name))
    return state_.selected_sg;
  FsmStat st{};
  if (api.fsm_stat(state_.current_fsm, &st) != 0) return refuse(failed);
  // A file system has at most 256 stripe groups (their index is 8 bits).
  const int count = static_cast<int>(std::min<uint32_t>(st.stripe_groups, 256));
  bool all_read = true;
  for (int i = 0; i < count; ++i) {
    if (api.stripe_group_stat(state_.current_fsm, i, &sg) != 0) {
      all_read = false;
      continue;
    }
    if (name_ == field_name(sg.name, sizeof sg.name)) {
      state_.selected_sg = i;
      return i;
    }
  }
  if (!all_read) return refuse(failed);
  return refuse(QStringLiteral("%1: stripe group '%2' is no longer in the file system")
                    .arg(failed, display_name(name_)));
}

void SgPage::change_state(bool up) {
  AdminApi& api = *env_.admin;
  const int index = shown_group_index(up);
  if (index < 0) return;
  const int rc = up ? api.up_stripe_group(state_.current_fsm, index)
                    : api.down_stripe_group(state_.current_fsm, index);
  // 0 done, 3 the group was so already: the group is as asked.
  const bool done = rc == 0 || rc == 3;
  // The buttons show the state the group reports now, not the click; when
  // that read fails, the state asked for after a request that was done, else
  // the state last read.
  StripeGroupInfo sg{};
  if (api.stripe_group_stat(state_.current_fsm, index, &sg) == 0)
    up_read_ = sg.up ? 1 : 0;
  else if (done)
    up_read_ = up ? 1 : 0;
  show_state();
  if (done) return;
  QString text = up ? QStringLiteral("Up stripe group failed") : QStringLiteral("Down stripe group failed");
  if (rc == ADMIN_NOT_PRIVILEGED) text += QStringLiteral(": Permission Denied");
  env_.prompter->show(this, QStringLiteral("ERROR"), text, MB_OK);
}

void SgPage::init_page() {
  AdminApi& api = *env_.admin;
  FsmStat st{};
  StripeGroupInfo sg{};
  if (api.fsm_stat(state_.current_fsm, &st) != 0 ||
      api.stripe_group_stat(state_.current_fsm, state_.selected_sg, &sg) != 0)
    return;
  name_ = field_name(sg.name, sizeof sg.name);
  named_ = true;
  find_control<QLineEdit>(this, IDC_SG_NAME)->setText(display_name(name_));
  up_read_ = sg.up ? 1 : 0;
  show_state();
  find_control<QLabel>(this, IDC_SG_BREADTH)->setText(QString::number(sg.stripe_breadth));
  find_control<QLabel>(this, IDC_SG_DEPTH)->setText(QString::number(sg.stripe_depth));
  find_control<QCheckBox>(this, IDC_SG_EXCLUSIVE)->setChecked(sg.exclusive != 0);
  find_control<QCheckBox>(this, IDC_SG_JOURNAL)->setChecked(sg.journal != 0);
  find_control<QCheckBox>(this, IDC_SG_METADATA)->setChecked(sg.metadata != 0);
  find_control<QCheckBox>(this, IDC_SG_REALTIME)->setChecked(sg.realtime != 0);
  int used = used_percent(sg.total_blocks, sg.free_blocks);
  find_control<QProgressBar>(this, IDC_SG_USAGE)->setValue(used);
  find_control<QLabel>(this, IDC_SG_PERCENT)->setText(QStringLiteral("%1%").arg(used));
  find_control<QLabel>(this, IDC_SG_TOTAL)
      ->setText(QString::fromStdString(blocks_text(api, sg.total_blocks, st.block_size)));
  find_control<QLabel>(this, IDC_SG_FREE)
      ->setText(QString::fromStdString(blocks_text(api, sg.free_blocks, st.block_size)));
  find_control<QLabel>(this, IDC_SG_MPMETHOD)
      ->setText(QString::fromStdString(multipath_text(sg.multipath_method)));
}
