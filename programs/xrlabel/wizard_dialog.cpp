// Dialog 108 of the simple-configuration wizard; see wizard_dialog.h.
#include "wizard_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cstdio>
#include <string>
#include <vector>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/name_table.h"
#include "device_list.h"
#include "labeler/cfgrecord.h"
#include "labeler_shell.h"
#include "winsim/msgbox.h"
#include "wizard_road.h"
#include "wizard_text.h"

namespace {

// Configure's own refusals are plain error boxes.
constexpr unsigned kCheckError = MB_OK | MB_ICONERROR;

// Names a widget "c" plus its control id (id 5 gives "c5") and returns it, so a widget is made and
// named in one expression.
template <typename W>
W* named(W* w, int id) {
  w->setObjectName(QStringLiteral("c%1").arg(id));
  return w;
}

// The factory given to the registrar below; the dialog is made with the shell and its owner.
QDialog* make_wizard_dialog(LabelerShell& shell, QWidget* owner) {
  return new SimpCfgDialog(shell, owner);
}

// A namespace-scope object, built at static initialization with the wizard mode and the factory
// above.
const LabelerDialogRegistrar g_wizard_registrar(LabelerMode::Wizard, &make_wizard_dialog);

}  // namespace

// Builds the modeless dialog top to bottom: prompt, device list, selection buttons, the four
// fields, then Configure, Exit and Help.
SimpCfgDialog::SimpCfgDialog(LabelerShell& shell, QWidget* owner) : QDialog(owner), shell_(shell) {
  setObjectName(QStringLiteral("d108"));
  setWindowTitle(shell.caption());
  setModal(false);

  auto* top = new QVBoxLayout(this);
  top->addWidget(named(new QLabel(QStringLiteral("Select which disk drives to use in the configuration")),
                       IDC_WIZ_PROMPT));

  // The list's column headings (the sector size heading has no id).
  list_ = named(new DeviceList({QStringLiteral("Device Name"), QStringLiteral("Volume Type"),
                                QStringLiteral("Drive Letter"), QStringLiteral("Disk Label"),
                                QStringLiteral("Sector Size"), QStringLiteral("Physical Sectors"),
                                QStringLiteral("Configured Sectors")},
                               {IDC_WIZ_COL_DEVICE, IDC_WIZ_COL_VOLTYPE, IDC_WIZ_COL_DRIVE,
                                IDC_WIZ_COL_LABEL, 0, IDC_WIZ_COL_MAXSECT, IDC_WIZ_COL_CFGSECT}),
                IDC_WIZ_LIST);
  // The ids pair with the headings by position; the 0 is the sector size column.
  top->addWidget(list_);

  auto* select = new QHBoxLayout;
  auto* clear = named(new QPushButton(QStringLiteral("C&lear Selections")), IDC_WIZ_CLEAR);
  auto* all = named(new QPushButton(QStringLiteral("&Select All")), IDC_WIZ_SELECT_ALL);
  // Neither selection button takes Enter; Configure is the one default button.
  clear->setAutoDefault(false);
  all->setAutoDefault(false);
  select->addWidget(clear);
  select->addWidget(all);
  select->addStretch();
  top->addLayout(select);

  auto* fields = new QGridLayout;
  name_ = named(new QLineEdit(QString::fromLatin1(WIZARD_DEFAULT_NAME)), IDC_WIZ_NAME);
  block_size_ = named(new QComboBox, IDC_WIZ_BLOCK);
  block_size_->setEditable(true);
  // Typed text becomes the current text but is not added to the list, so the preset sizes stay as
  // they are; configure reads currentText.
  block_size_->setInsertPolicy(QComboBox::NoInsert);
  for (const char* s : WIZARD_BLOCK_SIZES) block_size_->addItem(QString::fromLatin1(s));
  block_size_->setCurrentIndex(WIZARD_BLOCK_SIZE_DEFAULT);
  stripe_breadth_ = named(new QComboBox, IDC_WIZ_STRIPE);
  stripe_breadth_->setEditable(true);
  stripe_breadth_->setInsertPolicy(QComboBox::NoInsert);
  for (const char* s : WIZARD_STRIPE_BREADTHS) stripe_breadth_->addItem(QString::fromLatin1(s));
  stripe_breadth_->setCurrentIndex(WIZARD_STRIPE_BREADTH_DEFAULT);
  connections_ = named(new QLineEdit(QString::asprintf("%d", WIZARD_DEFAULT_CONNECTIONS)), IDC_WIZ_CONN);
  connections_->setAlignment(Qt::AlignRight);
  // Only digits get in, an empty field included; the value itself is checked when Configure is
  // pressed.
  connections_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), connections_));
  // Headings in row 0, fields in row 1, one column per field.
  fields->addWidget(named(new QLabel(QStringLiteral("File System Name")), IDC_WIZ_NAME_HEAD), 0, 0);
  fields->addWidget(name_, 1, 0);
  fields->addWidget(named(new QLabel(QStringLiteral("File System Block Size")), IDC_WIZ_BLOCK_HEAD),
                    0, 1);
  fields->addWidget(block_size_, 1, 1);
  fields->addWidget(named(new QLabel(QStringLiteral("Stripe Size in Blocks")), IDC_WIZ_STRIPE_HEAD),
                    0, 2);
  fields->addWidget(stripe_breadth_, 1, 2);
  fields->addWidget(named(new QLabel(QStringLiteral("Maximum Connections")), IDC_WIZ_CONN_HEAD), 0,
                    3);
  fields->addWidget(connections_, 1, 3);
  top->addLayout(fields);

  auto* buttons = new QHBoxLayout;
  configure_ = named(new QPushButton(QStringLiteral("C&onfigure")), IDC_WIZ_CONFIGURE);
  configure_->setDefault(true);
  auto* exit = named(new QPushButton(QStringLiteral("&Exit")), IDC_WIZ_EXIT);
  auto* help = named(new QPushButton(QStringLiteral("&Help")), IDC_WIZ_HELP);
  exit->setAutoDefault(false);
  help->setAutoDefault(false);
  buttons->addStretch();
  buttons->addWidget(configure_);
  buttons->addWidget(exit);
  buttons->addWidget(help);
  top->addLayout(buttons);

  // Both act on the list through the shell's static helpers, which hold no dialog state.
  connect(clear, &QPushButton::clicked, this, [this] { LabelerShell::clear_selection(list_); });
  connect(all, &QPushButton::clicked, this, [this] { LabelerShell::select_all(list_); });
  connect(configure_, &QPushButton::clicked, this, [this] { configure(); });
  connect(exit, &QPushButton::clicked, this, [this] { exit_wizard(); });
  connect(help, &QPushButton::clicked, this, [this] { open_help(); });

  // At the main window's left and top, keeping the dialog's size.
  if (QWidget* main = shell_.main_window()) move(main->pos());
  // The list is filled last, after the shell's device table is in place.
  shell_.fill_device_list(list_);
}

// Checks run in order, each ending the call with its own box; only when all pass does a road get
// the rows, the name and the three field texts.
void SimpCfgDialog::configure() {
  // 1. The selection.
  std::vector<int> rows;
  switch (LabelerShell::read_selection(list_, &rows)) {
    case SelectionRead::TooMany:
      shell_.box(nullptr, QStringLiteral("Too many items selected."), kCheckError);
      return;
    case SelectionRead::None:
      shell_.box(nullptr, QStringLiteral("No disk devices selected."), kCheckError);
      return;
    case SelectionRead::Ok:
      break;
  }

  // 2. Never the system disk.
  for (int row : rows) {
    // A row outside the shell's device table ends the call without a box.
    if (row < 0 || row >= shell_.device_count()) return;
    if (shell_.system_disk(row)) {
      shell_.box(nullptr, QStringLiteral("Use of the Operating System Disk is prohibited!"), kCheckError);
      return;
    }
  }

  // 3. The fields, each whole or refused. The name names a file, a command
  // argument and a server process, so it must be one the configuration
  // language accepts and the configuration library installs.
  std::string typed_name, block_size, stripe_breadth, connections;
  // Short-circuits: the first refused field shows its box and the rest are not read.
  if (!read_field("File System Name", name_->text(), &typed_name) ||
      !read_field("File System Block Size", block_size_->currentText(), &block_size) ||
      !read_field("Stripe Size in Blocks", stripe_breadth_->currentText(), &stripe_breadth) ||
      !read_field("Maximum Connections", connections_->text(), &connections))
    return;
  // The name checked, shown in messages and passed on is the one wizard_fs_name derives from the
  // typed text, not the typed text itself.
  const std::string name = wizard_fs_name(typed_name);
  if (!check_name(name)) return;

  // 4. The road, then the focus back on Configure.
  SimpCfgRoad road(shell_, this, list_);
  // The road lives for this call only; it keeps nothing between Configure presses.
  road.configure(rows, name, block_size, stripe_breadth, connections);
  configure_->setFocus();
}

bool SimpCfgDialog::read_field(const char* heading, const QString& text, std::string* out) {
  std::string bytes = text.toStdString();
  std::string why;
  // Each field is bounded by WIZARD_FIELD_MAX bytes of its UTF-8 text; a refusal shows the
  // heading, the text as typed and the reason.
  if (name_bytes_fit(bytes, WIZARD_FIELD_MAX, heading, &why)) {
    *out = std::move(bytes);
    return true;
  }
  shell_.box(nullptr,
             QStringLiteral("Invalid %1 '%2'\n%3")
                 .arg(QString::fromLatin1(heading), text, QString::fromStdString(why)),
             kCheckError);
  return false;
}

bool SimpCfgDialog::check_name(const std::string& name) {
  std::string why;
  // Two checks: the configuration language's rule first, and only when it passes, whether the name
  // can be installed.
  if (!config_fsname_valid(name.c_str())) {
    char text[256] = "";
    if (cfgrec_check_name(name.c_str(), sizeof text, text)) std::snprintf(text, sizeof text, "Name is too long");
    why = text;
  } else {
    // The install's own rule, in its words: the file, its history copies and
    // its temporaries must all be names the folders can hold.
    config_context* ctx = nullptr;
    // A context that cannot be made refuses the name rather than letting it through unchecked.
    if (config_context_new(&ctx, CONFIG_MSG_ERROR) != 0 || !ctx) {
      why = "Not enough memory";
    } else {
      if (config_name_installable(ctx, name.c_str()) != 0) {
        why = "Name cannot be installed";
        // The first error-level message replaces the generic reason.
        for (const auto& m : ctx->messages)
          if (m.level == CONFIG_MSG_ERROR) {
            why = m.text;
            break;
          }
      }
      config_context_free(ctx);
    }
  }
  // An empty reason means both checks passed.
  if (why.empty()) return true;
  shell_.box(nullptr,
             QStringLiteral("Invalid file system name '%1'\n%2")
                 .arg(QString::fromStdString(name), QString::fromStdString(why)),
             kCheckError);
  return false;
}

void SimpCfgDialog::exit_wizard() {
  // The shell is told first; then the base class's reject closes the dialog, since this class's
  // reject calls exit_wizard and would loop.
  shell_.main_dialog_exit();
  QDialog::reject();
}

// Escape and the window's close take the same way out as the Exit button.
void SimpCfgDialog::reject() { exit_wizard(); }

void SimpCfgDialog::open_help() { shell_.open_help(); }
