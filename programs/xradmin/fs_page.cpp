// File System Properties page (dialog 109): the current FSM's figures, its
// option flags and its usage; the quota switch acts at once.
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "admin_api.h"
#include "console_pages.h"
#include "console_text.h"
#include "controls.h"
#include "resource.h"
#include "common/startup/root.h"
#include "winsim/msgbox.h"

FsPage::FsPage(const ConsoleEnv& env, ConsoleState& state, QWidget* parent)
    : PropertyPage(parent), env_(env), state_(state) {
  setObjectName(dialog_name(IDD_FS_PAGE));
  setWindowTitle(QStringLiteral("File System Properties"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Active Clients:"), make_control<QLabel>(this, IDC_FS_CLIENTS));
  form->addRow(QStringLiteral("Fs Block Size:"), make_control<QLabel>(this, IDC_FS_BLOCKSIZE));
  form->addRow(QStringLiteral("Msg Buffer Size:"), make_control<QLabel>(this, IDC_FS_MSGBUF));
  form->addRow(QStringLiteral("Disk Devices:"), make_control<QLabel>(this, IDC_FS_DISKS));
  form->addRow(QStringLiteral("Stripe Groups:"), make_control<QLabel>(this, IDC_FS_SGS));
  layout->addLayout(form);
  struct Box {
    int id;
    const char* text;
  };
  const Box boxes[] = {{IDC_FS_QUOTAS, "File System Quotas"}, {IDC_FS_QOS, "Quality-of-Service"},
                       {IDC_FS_WINSEC, "Windows Security"}, {IDC_FS_SUPERUSER, "Global Superuser"},
                       {IDC_FS_BRLS, "Distributed Locking"}};
  for (const Box& b : boxes) {
    auto* box = make_control<QCheckBox>(this, b.id, QString::fromLatin1(b.text));
    box->setEnabled(b.id == IDC_FS_QUOTAS);
    layout->addWidget(box);
  }
  auto* usage = new QGroupBox(QStringLiteral("Usage"), this);
  auto* uform = new QFormLayout(usage);
  auto* bar = make_control<QProgressBar>(usage, IDC_FS_USAGE);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);  // the text beside it gives the figure
  uform->addRow(bar, make_control<QLabel>(usage, IDC_FS_PERCENT));
  uform->addRow(QStringLiteral("Fs Blocks:"), make_control<QLabel>(usage, IDC_FS_BLOCKS));
  uform->addRow(QStringLiteral("Fs Blocks Free:"), make_control<QLabel>(usage, IDC_FS_FREE));
  layout->addWidget(usage);

  connect(find_control<QCheckBox>(this, IDC_FS_QUOTAS), &QCheckBox::clicked, this,
          &FsPage::on_quotas_clicked);
  connect(find_control<QCheckBox>(this, IDC_FS_BRLS), &QCheckBox::clicked, this,
          &FsPage::on_brls_clicked);
}

void FsPage::init_page() {
  AdminApi& api = *env_.admin;
  FsmStat st{};
  char host[ADMIN_TEXT_SIZE] = "";
  if (api.fsm_stat(state_.current_fsm, &st) != 0 || api.fsm_hostname(state_.current_fsm, host) != 0)
    return;
  char name[ADMIN_TEXT_SIZE] = "";
  api.fsm_handle_to_name(state_.current_fsm, name);
  setWindowTitle(QStringLiteral("%1 File System \"%2:%3\"")
                     .arg(QString::fromLocal8Bit(BrandAbbrv), QString::fromLocal8Bit(host),
                          QString::fromLocal8Bit(name)));
  find_control<QLabel>(this, IDC_FS_CLIENTS)->setText(QString::number(st.active_clients));
  find_control<QLabel>(this, IDC_FS_BLOCKSIZE)->setText(QStringLiteral("%1K").arg(st.block_size / 1024));
  find_control<QLabel>(this, IDC_FS_MSGBUF)->setText(QStringLiteral("%1K").arg(st.msg_buffer_size / 1024));
  find_control<QLabel>(this, IDC_FS_DISKS)->setText(QString::number(st.disk_devices));
  find_control<QLabel>(this, IDC_FS_SGS)->setText(QString::number(st.stripe_groups));
  quotas_read_ = st.quotas != 0;
  find_control<QCheckBox>(this, IDC_FS_QUOTAS)->setChecked(quotas_read_);
  find_control<QCheckBox>(this, IDC_FS_QOS)->setChecked(st.qos != 0);
  find_control<QCheckBox>(this, IDC_FS_WINSEC)->setChecked(st.windows_security != 0);
  find_control<QCheckBox>(this, IDC_FS_SUPERUSER)->setChecked(st.global_superuser != 0);
  // Checked only for a state read: a failed read (-1) shows nothing.
  brls_read_ = api.get_brls_state(state_.current_fsm) > 0;
  find_control<QCheckBox>(this, IDC_FS_BRLS)->setChecked(brls_read_);
  int used = used_percent(st.total_blocks, st.free_blocks);
  find_control<QProgressBar>(this, IDC_FS_USAGE)->setValue(used);
  find_control<QLabel>(this, IDC_FS_PERCENT)->setText(QStringLiteral("%1%").arg(used));
  find_control<QLabel>(this, IDC_FS_BLOCKS)
      ->setText(QString::fromStdString(blocks_text(api, st.total_blocks, st.block_size)));
  find_control<QLabel>(this, IDC_FS_FREE)
      ->setText(QString::fromStdString(blocks_text(api, st.free_blocks, st.block_size)));
}

void FsPage::on_quotas_clicked(bool checked) {
  AdminApi& api = *env_.admin;
  // The box shows the state the FSM reports after the change; when the
  // change or that read fails, the state last read, and the failure is said.
  // The change answers with the state it left (1 also for a refusal for lack
  // of privilege): a state other than the one asked for, then or in the
  // read that follows, is a change that did not take.
  const int wanted = checked ? 1 : 0;
  QString failed;
  const int set = api.set_quotas_state(state_.current_fsm, wanted);
  if (set != wanted) {
    failed = QStringLiteral("Set quotas state failed");
  } else {
    int now = api.get_quotas_state(state_.current_fsm);
    if (now < 0) {
      failed = QStringLiteral("Get quotas state failed");
    } else {
      quotas_read_ = now != 0;
      if (quotas_read_ != checked) failed = QStringLiteral("Set quotas state failed");
    }
  }
  find_control<QCheckBox>(this, IDC_FS_QUOTAS)->setChecked(quotas_read_);
  if (!failed.isEmpty()) env_.prompter->show(this, QStringLiteral("ERROR"), failed, MB_OK);
}

void FsPage::on_brls_clicked() {
  // The state read again; when that read fails, the state last read.
  int now = env_.admin->get_brls_state(state_.current_fsm);
  if (now >= 0) brls_read_ = now != 0;
  find_control<QCheckBox>(this, IDC_FS_BRLS)->setChecked(brls_read_);
}
