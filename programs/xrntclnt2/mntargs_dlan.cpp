// The Distributed LAN page; see mntargs_dlan.h.
#include "mntargs_dlan.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

#include "clntcfg_env.h"
#include "common/proto/fsmreq.h"
#include "common/base/numtext.h"
#include "common/net/peeraddr.h"
#include "mntargs_sheet.h"
#include "mountcfg/errbox.h"
#include "mountcfg/mntcheck.h"
#include "programs/qtcommon/grid_lines.h"
#include "winsim/msgbox.h"

namespace {

// The page's dialog id, handed to the base page. The control ids below give each widget its object
// name through mntargs_control_name, and the header's field comments use the same numbers.
constexpr int kDialogId = 135;
enum : int {
  IDC_CLIENT = 1400,
  IDC_SERVER = 1401,
  IDC_XFER_COUNT = 1402,
  IDC_XFER_SIZE = 1403,
  IDC_THREADS = 1404,
  IDC_WINDOW = 1405,
  IDC_READ_TIMEOUT = 1406,
  IDC_WRITE_TIMEOUT = 1407,
  IDC_NICS = 1408,
  IDC_DISABLE = 1409,
};

// Characters of a number box that are read.
constexpr int kNumberChars = 31;
// Size of the buffer ValidateDlan passes to the record checks for their message text.
constexpr int kDlanText = 256;
// The data kept beside the image: the index of the row's NIC block, or -1.
constexpr int kBlockRole = Qt::UserRole + 1;
// A header row's adapter: its index in the adapter table.
constexpr int kAdapterRole = Qt::UserRole + 2;
// The buffer count a record gets from this page when the one it holds lies
// outside the range the checks accept (no box shows it).
constexpr uint32_t kBufferCount = 8;
// The range of Lbufcount that ReadControls keeps as it stands. For example, 16 stays, while 0 or
// 40 becomes kBufferCount.
constexpr uint32_t kBufferCountMin = 4, kBufferCountMax = 32;
// The largest value of a record's 32-bit field.
constexpr uint64_t kFieldMax = 0xFFFFFFFFull;
// Whether the row was checked when the page was loaded.
constexpr int kLoadedRole = Qt::UserRole + 3;

// Number boxes show values through the shared size formatter. For the two kilobyte fields,
// LoadControls multiplies by 1024 first, so a Sbufsize of 64 is formatted from 65536.
QString text_of(uint64_t value) { return mntargs_format_size(value); }

// An IPv4 address held as ::ffff:a.b.c.d.
bool is_v4(const uint8_t a[16]) {
  // The first twelve bytes of an IPv4-mapped IPv6 address: ten zeros, then two 0xFF bytes. The
  // last four bytes hold the IPv4 address itself.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

// Builds the widgets only. The adapter rows and the record's values are loaded later, in
// init_page. The adapter table is zeroed before get_local_adapters fills it.
CMntArgsPropDlan::CMntArgsPropDlan(CMntArgsEditDlg* sheet, QWidget* parent)
    : CMntArgsPage(sheet, kDialogId, parent), adapters_(std::make_unique<adapter_info_t>()) {
  memset(adapters_.get(), 0, sizeof *adapters_);
  auto* layout = new QVBoxLayout(this);
  // Every radio goes to on_mode, which writes the page into the record and then reloads it, so the
  // enabled boxes and checked rows follow the new mode.
  auto make_radio = [this, layout](int id, const char* text) {
    auto* r = new QRadioButton(QString::fromLatin1(text), this);
    r->setObjectName(mntargs_control_name(id));
    layout->addWidget(r);
    connect(r, &QRadioButton::clicked, this, &CMntArgsPropDlan::on_mode);
    return r;
  };
  disable_ = make_radio(IDC_DISABLE, " Disable");
  client_ = make_radio(IDC_CLIENT, " Enable Client");
  server_ = make_radio(IDC_SERVER, " Enable Server");
  // The group keeps the three radios exclusive, so at most one of them is checked.
  auto* group = new QButtonGroup(this);
  group->addButton(disable_);
  group->addButton(client_);
  group->addButton(server_);

  auto* form = new QFormLayout;
  layout->addLayout(form);
  // Every box goes to on_box_changed, so each edit is written into the record at once, without
  // messages.
  auto make_box = [this, form](int id, const char* label) {
    auto* b = new QLineEdit(this);
    b->setObjectName(mntargs_control_name(id));
    // The box holds no more than is read from it: a tail past what is read
    // would be shown but not taken ("30", blanks, then "0" would read 30).
    b->setMaxLength(kNumberChars);
    form->addRow(QString::fromLatin1(label), b);
    connect(b, &QLineEdit::textChanged, this, &CMntArgsPropDlan::on_box_changed);
    return b;
  };
  read_timeout_ = make_box(IDC_READ_TIMEOUT, "Read Timeout (sec)");
  write_timeout_ = make_box(IDC_WRITE_TIMEOUT, "Write Timeout (sec)");
  xfer_count_ = make_box(IDC_XFER_COUNT, "Number of Transfer Buffers");
  xfer_size_ = make_box(IDC_XFER_SIZE, "Transfer Buffer Size");
  window_ = make_box(IDC_WINDOW, "TCP Window Size");
  threads_ = make_box(IDC_THREADS, "Max Threads");

  layout->addWidget(new QLabel(
      QStringLiteral("Select server interface(s) to use.  Only one address per NIC is allowed."),
      this));
  // Only one row can be selected at a time. A click selects an address row; on_list_changed
  // toggles that row and then clears the selection, so nothing stays selected.
  nics_ = new QTreeWidget(this);
  nics_->setObjectName(mntargs_control_name(IDC_NICS));
  nics_->setSelectionMode(QAbstractItemView::SingleSelection);
  nics_->setSelectionBehavior(QAbstractItemView::SelectRows);
  nics_->setRootIsDecorated(false);
  nics_->setItemsExpandable(false);
  nics_->setAllColumnsShowFocus(true);
  xrqt::show_grid_lines(nics_);
  layout->addWidget(nics_, 1);
  connect(nics_, &QTreeWidget::itemSelectionChanged, this, &CMntArgsPropDlan::on_list_changed);
}

CMntArgsPropDlan::~CMntArgsPropDlan() = default;

// The rows are built before LoadControls, because LoadControls marks which address rows show the
// record's NIC blocks.
void CMntArgsPropDlan::init_page() {
  nics_->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Description")});
  nics_->setColumnWidth(0, 162);
  nics_->setColumnWidth(1, 163);
  LoadNicList();
  LoadControls();
  // What the page read: the NIC blocks as the record held them, and which
  // rows showed checked. Reading the page writes back what the user did not
  // change as it was read.
  if (const MntArgs* r = work()) {
    // The count is capped at MNT_MAX_NICS so that a bad numnicargs cannot read past the nics
    // array.
    uint32_t used = r->numnicargs < MNT_MAX_NICS ? r->numnicargs : MNT_MAX_NICS;
    loaded_nics_.assign(r->nics, r->nics + used);
  }
  // Stores each row's checked state as loaded. ReadControls compares it with the current image to
  // tell which rows the user changed. Header rows show IMG_ADAPTER, so they store false.
  for (QTreeWidgetItem* row : rows())
    row->setData(0, kLoadedRole, row_image(row) == IMG_CHECKED);
}

// False for a header row (no block) and for a record block without DLAN_NIC_PRESENT. Names compare
// over the whole name field. A record block flagged DLAN_NIC_NO_ADDRESS matches every row of its
// card.
bool CMntArgsPropDlan::row_shows(const DlanBlock& nic, const DlanBlock* row_block) {
  return row_block && (nic.flags & DLAN_NIC_PRESENT) &&
         strncmp(nic.name, row_block->name, sizeof nic.name) == 0 &&
         ((nic.flags & DLAN_NIC_NO_ADDRESS) || memcmp(nic.addr, row_block->addr, sizeof nic.addr) == 0);
}

// Gives 0 for a null row or a row that has no image yet; 0 equals none of the RowImage values.
int CMntArgsPropDlan::row_image(const QTreeWidgetItem* row) {
  return row ? row->data(0, Qt::UserRole).toInt() : 0;
}

// Returns early when the image is unchanged. Any image other than checked or adapter shows the
// cancel icon.
void CMntArgsPropDlan::set_image(QTreeWidgetItem* row, RowImage image) {
  if (row_image(row) == image) return;
  row->setData(0, Qt::UserRole, static_cast<int>(image));
  QStyle::StandardPixmap pixmap = QStyle::SP_DialogCancelButton;
  if (image == IMG_CHECKED) pixmap = QStyle::SP_DialogApplyButton;
  if (image == IMG_ADAPTER) pixmap = QStyle::SP_ComputerIcon;
  row->setIcon(0, style()->standardIcon(pixmap));
}

// Two levels only: each header is followed by its address rows. AddAdapterRows adds children only
// to top-level headers.
std::vector<QTreeWidgetItem*> CMntArgsPropDlan::rows() const {
  std::vector<QTreeWidgetItem*> out;
  for (int i = 0; i < nics_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* header = nics_->topLevelItem(i);
    out.push_back(header);
    for (int k = 0; k < header->childCount(); ++k) out.push_back(header->child(k));
  }
  return out;
}

// Headers carry -1, and a row without the role fails toInt; both give null. So does any index
// outside blocks_.
const DlanBlock* CMntArgsPropDlan::row_block(const QTreeWidgetItem* row) const {
  bool ok = false;
  int index = row->data(0, kBlockRole).toInt(&ok);
  if (!ok || index < 0 || index >= static_cast<int>(blocks_.size())) return nullptr;
  return blocks_[static_cast<size_t>(index)].get();
}

// On failure no rows are added. ReadControls then keeps every loaded NIC block, since no row shows
// any of them.
void CMntArgsPropDlan::LoadNicList() {
  if (get_local_adapters(adapters_.get()) != 0) {
    ReportError(ERRBOX_STOP, 0, "Error loading NIC bindings");
    return;
  }
  uint32_t count = adapters_->count < ADAPTER_MAX ? adapters_->count : ADAPTER_MAX;
  for (uint32_t i = 0; i < count; ++i)
    AddAdapterRows(static_cast<int>(i), adapters_->entries[i]);
  // The items cannot be expanded by the user, so the list is expanded here to keep every address
  // row visible.
  nics_->expandAll();
}

// Consecutive table entries with the same hardware id share one header. A new header is made only
// when the id differs from last_hwaddr_ or the list is still empty. Index 0 clears last_hwaddr_
// first.
void CMntArgsPropDlan::AddAdapterRows(int index, const adapter_entry_t& adapter) {
  if (index == 0) memset(last_hwaddr_, 0, sizeof last_hwaddr_);
  char hw[16] = {};
  // Only the first 15 bytes are copied, so hw always ends with a zero byte.
  memcpy(hw, adapter.hwaddr, sizeof hw - 1);

  if (strncmp(hw, last_hwaddr_, sizeof hw) != 0 || nics_->topLevelItemCount() == 0) {
    char dashed[32];
    format_dashed_id(hw, dashed);
    auto* header = new QTreeWidgetItem(nics_);
    header->setText(0, QString::fromLatin1(dashed));
    header->setText(1, QStringLiteral("%1 - %2")
                           .arg(QString::fromLocal8Bit(adapter.name),
                                QString::fromLocal8Bit(adapter.description)));
    header->setData(0, kBlockRole, -1);
    header->setData(0, kAdapterRole, index);
    // Headers cannot be selected, so clicking one never reaches ToggleNicRow.
    header->setFlags(header->flags() & ~Qt::ItemIsSelectable);
    set_image(header, IMG_ADAPTER);
    memcpy(last_hwaddr_, hw, sizeof last_hwaddr_);
  }
  // A card without an address of its own has nothing to serve on.
  uint32_t naddrs = adapter.naddrs < ADAPTER_ADDR_MAX ? adapter.naddrs : ADAPTER_ADDR_MAX;
  // A card with no addresses gets only its header, with no address row and no block.
  if (naddrs == 0) return;

  auto block = std::make_unique<DlanBlock>();
  memset(block.get(), 0, sizeof *block);
  memcpy(block->name, hw, sizeof block->name - 1);
  // Only the adapter's first address gets a row.
  memcpy(block->addr, adapter.addrs[0].bytes, sizeof block->addr);
  // A card with exactly one address is flagged DLAN_NIC_NO_ADDRESS. A new record block for its row
  // then gets a zeroed address and the same flag. A card with more addresses gets a block naming
  // its first address.
  if (naddrs == 1) block->flags = DLAN_NIC_NO_ADDRESS;

  // The row goes under the last header. That is this card's header, either just made or shared
  // with the previous entry of the same id.
  QTreeWidgetItem* header = nics_->topLevelItem(nics_->topLevelItemCount() - 1);
  auto* row = new QTreeWidgetItem(header);
  char text[ADDR_TEXT_SIZE];
  row->setText(0, QString::fromLatin1(addr_to_text(&adapter.addrs[0], text)));
  row->setText(1, is_v4(block->addr) ? QStringLiteral("IPV4 Address")
                                     : QStringLiteral("IPV6 Address"));
  // The index the block is about to get in blocks_ through the push_back below.
  row->setData(0, kBlockRole, static_cast<int>(blocks_.size()));
  set_image(row, IMG_UNCHECKED);
  blocks_.push_back(std::move(block));
}

// Client enables only the two timeouts. Server enables only the transfer boxes and the list.
// Disabled leaves all of them off.
void CMntArgsPropDlan::update_enabling() {
  bool client = client_->isChecked();
  bool server = server_->isChecked();
  read_timeout_->setEnabled(client);
  write_timeout_->setEnabled(client);
  xfer_count_->setEnabled(server);
  xfer_size_->setEnabled(server);
  window_->setEnabled(server);
  threads_->setEnabled(server);
  nics_->setEnabled(server);
}

// Fills the widgets from the record under Loading, so the change handlers do not write back. When
// both mode bits are set, client wins.
void CMntArgsPropDlan::LoadControls() {
  MntArgs* r = work();
  if (!r) return;
  Loading loading(this);
  bool server = false;
  if (r->mntoptions & MNTOPT_DLAN_CLIENT) {
    client_->setChecked(true);
  } else if (r->mntoptions & MNTOPT_DLAN_SERVER) {
    server_->setChecked(true);
    server = true;
  } else {
    disable_->setChecked(true);
  }
  update_enabling();

  const DlanBlock& g = r->dlan_global;
  xfer_count_->setText(text_of(g.Sbufcount));
  // Both fields hold kilobytes and the boxes show bytes. The uint64_t product cannot wrap, even
  // for the largest 32-bit field.
  xfer_size_->setText(text_of(uint64_t{g.Sbufsize} * 1024));
  window_->setText(text_of(uint64_t{g.Windowsize} * 1024));
  threads_->setText(text_of(g.Ndmons));
  read_timeout_->setText(text_of(r->px_read_timeout));
  write_timeout_->setText(text_of(r->px_write_timeout));

  uint32_t used = r->numnicargs < MNT_MAX_NICS ? r->numnicargs : MNT_MAX_NICS;
  for (QTreeWidgetItem* row : rows()) {
    const DlanBlock* b = row_block(row);
    if (!b) continue;
    bool checked = false;
    // Rows show checked only in server mode, and only when one of the record's first numnicargs
    // blocks matches them; otherwise every address row shows unchecked.
    for (uint32_t i = 0; server && i < used && !checked; ++i) checked = row_shows(r->nics[i], b);
    set_image(row, checked ? IMG_CHECKED : IMG_UNCHECKED);
  }
}

// ReadControls runs first so the record carries the newly chosen mode before LoadControls reads it
// back.
void CMntArgsPropDlan::on_mode() {
  if (loading_) return;
  (void)ReadControls(false);
  LoadControls();
}

void CMntArgsPropDlan::on_box_changed() {
  if (loading_) return;
  (void)ReadControls(false);
}

// toggling_ stops the clearSelection inside ToggleNicRow from toggling again, and the empty
// selection that the clear produces returns here too.
void CMntArgsPropDlan::on_list_changed() {
  if (toggling_ || loading_ || nics_->selectedItems().isEmpty()) return;
  ToggleNicRow();
  (void)ReadControls(false);
}

// The counter is raised for the whole toggle so selection signals raised inside it are ignored. A
// row without a block changes nothing. Checking a row unchecks every other checked row of the same
// card.
void CMntArgsPropDlan::ToggleNicRow() {
  ++toggling_;
  const auto selected = nics_->selectedItems();
  if (selected.size() > 1) {
    message(QStringLiteral("Multiple selections are not allowed."), MB_OK | MB_ICONSTOP);
  } else if (selected.size() == 1) {
    QTreeWidgetItem* row = selected.front();
    const DlanBlock* b = row_block(row);
    if (b && row_image(row) == IMG_CHECKED) {
      set_image(row, IMG_UNCHECKED);
    } else if (b && row_image(row) == IMG_UNCHECKED) {
      set_image(row, IMG_CHECKED);
      // One address per card.
      for (QTreeWidgetItem* other : rows()) {
        const DlanBlock* ob = row_block(other);
        if (other != row && ob && row_image(other) == IMG_CHECKED &&
            strncmp(ob->name, b->name, sizeof b->name) == 0)
          set_image(other, IMG_UNCHECKED);
      }
    }
    // A later click on the same row counts again.
    nics_->clearSelection();
  }
  --toggling_;
}

// Reads at most kNumberChars characters, the box's own limit. Without report, text that does not
// parse gives 0 and success, while a parsed value out of range fails without a message.
bool CMntArgsPropDlan::read_number(QLineEdit* box, const char* name, bool report, uint64_t max,
                                   uint64_t* out) {
  QByteArray text = box->text().left(kNumberChars).toLatin1();
  int64_t value = 0;
  if (!mntargs_parse_number(text, &value)) {
    if (!report) {
      *out = 0;
      return true;
    }
    ReportError(ERRBOX_NOTE, 0, "%s\n\nERROR: %s", name,
                text.trimmed().isEmpty() ? "No number was specified." : "Invalid number.");
    box->setFocus();
    return false;
  }
  // For example, with max at kFieldMax * 1024 a byte count of 4294967296 passes, while -1 always
  // fails.
  if (value < 0 || static_cast<uint64_t>(value) > max) {
    if (report) {
      ReportError(ERRBOX_NOTE, 0, "%s\n\nERROR: %s", name, "Value out of range");
      box->setFocus();
    }
    return false;
  }
  *out = static_cast<uint64_t>(value);
  return true;
}

bool CMntArgsPropDlan::ReadControls(bool report) {
  MntArgs* r = work();
  if (!r) return true;
  // The mode bits are made to match the checked radio: one of the two bits, or neither.
  if (client_->isChecked()) {
    r->mntoptions |= MNTOPT_DLAN_CLIENT;
    r->mntoptions &= ~MNTOPT_DLAN_SERVER;
  } else if (server_->isChecked()) {
    r->mntoptions &= ~MNTOPT_DLAN_CLIENT;
    r->mntoptions |= MNTOPT_DLAN_SERVER;
  } else {
    r->mntoptions &= ~(MNTOPT_DLAN_CLIENT | MNTOPT_DLAN_SERVER);
  }
  DlanBlock& g = r->dlan_global;
  if (g.Lbufcount < kBufferCountMin || g.Lbufcount > kBufferCountMax) g.Lbufcount = kBufferCount;

  uint64_t v = 0;
  bool ok = true;
  // Without report a value that cannot be taken leaves its field alone.
  if (read_number(xfer_count_, "Number of Transfer Buffers", report, kFieldMax, &v))
    g.Sbufcount = static_cast<uint32_t>(v);
  else if (report)
    return false;
  // Boxes whose fields hold kilobytes. The typed bytes must be a multiple of 1024 and are stored
  // divided by it: 65536 stores 64, while 1000 is refused.
  struct KiloBox {
    QLineEdit* box;
    const char* name;
    uint32_t* field;
  } kilo[] = {{xfer_size_, "Transfer Buffer Size", &g.Sbufsize},
              {window_, "TCP Window Size", &g.Windowsize}};
  for (const KiloBox& k : kilo) {
    // The box shows the field's kilobytes in bytes: every value the field
    // holds reads back whole, beyond 32 bits of bytes too.
    if (!read_number(k.box, k.name, report, kFieldMax * 1024, &v)) {
      if (report) return false;
      continue;
    }
    // Without report, a value that is not a multiple of 1024 leaves its field as it was.
    if (v % 1024 != 0) {
      if (report) {
        message(QStringLiteral("'%1' must be a multiple of 1024 (1KB)")
                    .arg(QString::fromLatin1(k.name)),
                MB_OK | MB_ICONSTOP);
        k.box->setFocus();
        return false;
      }
      continue;
    }
    *k.field = static_cast<uint32_t>(v / 1024);
  }
  // Boxes whose 32-bit fields take the typed value as it is.
  struct PlainBox {
    QLineEdit* box;
    const char* name;
    uint32_t* field;
  } plain[] = {{threads_, "Max Threads", &g.Ndmons},
               {read_timeout_, "Client Read Timeout", &r->px_read_timeout},
               {write_timeout_, "Client Write Timeout", &r->px_write_timeout}};
  for (const PlainBox& p : plain) {
    if (read_number(p.box, p.name, report, kFieldMax, &v))
      *p.field = static_cast<uint32_t>(v);
    else if (report)
      return false;
  }

  // The NIC blocks, each carrying the global values. A block the page read
  // keeps its card, address and flags while none of the rows that show it
  // changed: the block of a card that is down, or of an address no row
  // shows, has no row and always stays. A block whose rows the user changed
  // goes; then each checked row that no block kept shows gets a block of its
  // own, in list order.
  r->numnicargs = 0;
  // Count and pointer are reset first and only server mode fills them. In client or disabled mode
  // the record holds no NIC blocks.
  r->nic_array = 0;
  if (server_->isChecked()) {
    const std::vector<QTreeWidgetItem*> all = rows();
    std::vector<DlanBlock> blocks;
    std::vector<bool> covered(all.size(), false);
    // First pass: a loaded block is dropped as soon as any row showing it has a checked state
    // different from the one stored at load time.
    for (const DlanBlock& loaded : loaded_nics_) {
      bool changed = false;
      std::vector<size_t> shown_by;
      for (size_t i = 0; i < all.size(); ++i) {
        if (!row_shows(loaded, row_block(all[i]))) continue;
        shown_by.push_back(i);
        changed = changed || (row_image(all[i]) == IMG_CHECKED) !=
                                 all[i]->data(0, kLoadedRole).toBool();
      }
      if (changed) continue;
      // Marks the rows shown by a kept block so the second pass gives them no block of their own.
      for (size_t i : shown_by) covered[i] = true;
      // Its card, address and flags as read, the global values of now.
      DlanBlock kept = g;
      memcpy(kept.name, loaded.name, sizeof kept.name);
      memcpy(kept.addr, loaded.addr, sizeof kept.addr);
      kept.flags = loaded.flags;
      blocks.push_back(kept);
    }
    // Second pass: each checked address row not covered by a kept block gets a new block, in list
    // order.
    for (size_t i = 0; i < all.size(); ++i) {
      const DlanBlock* b = row_block(all[i]);
      if (!b || covered[i] || row_image(all[i]) != IMG_CHECKED) continue;
      DlanBlock n = g;
      memcpy(n.name, b->name, sizeof n.name);
      if (b->flags & DLAN_NIC_NO_ADDRESS) {
        memset(n.addr, 0, sizeof n.addr);
        n.flags = DLAN_NIC_NO_ADDRESS;
      } else {
        memcpy(n.addr, b->addr, sizeof n.addr);
        n.flags = 0;
      }
      // Every new block carries DLAN_NIC_PRESENT, which row_shows needs in order to match it on a
      // later load.
      n.flags |= DLAN_NIC_PRESENT;
      blocks.push_back(n);
    }
    // Kept blocks come before new ones, so the cut to MNT_MAX_NICS drops new rows first. With
    // report the message is shown and false returned, but the cut happens either way.
    if (blocks.size() > MNT_MAX_NICS) {
      if (report) {
        ReportError(ERRBOX_STOP, 0, "You cannot specify more than %d interfaces",
                    static_cast<int>(MNT_MAX_NICS));
        ok = false;
      }
      blocks.resize(MNT_MAX_NICS);
    }
    for (const DlanBlock& n : blocks) r->nics[r->numnicargs++] = n;
    // nic_array holds the address of the record's own nics array, or zero when there are no
    // blocks.
    if (r->numnicargs) r->nic_array = reinterpret_cast<uintptr_t>(&r->nics[0]);
  }
  // Slots past numnicargs are zeroed, so no earlier block remains in them.
  for (uint32_t i = r->numnicargs; i < MNT_MAX_NICS; ++i) memset(&r->nics[i], 0, sizeof r->nics[i]);
  // Runs after every read, so the page's modified state follows each edit.
  UpdateModified();
  return ok;
}

// Client mode checks only the two timeout fields, each chosen by its description's bit. Server
// mode runs the DLAN check, and disabled checks nothing. The first failure shows its text and
// returns false.
bool CMntArgsPropDlan::ValidateDlan() {
  MntArgs* r = work();
  if (!r) return true;
  char text[kDlanText];
  if (client_->isChecked()) {
    for (const char* keyword : {"px_read_timeout", "px_write_timeout"}) {
      const MntDesc* row = MntDescLookup(keyword);
      uint64_t mask = mnt_bit(row->bit);
      if (MntArgsValidate(r, &mask, text, sizeof text) != 0) {
        message(text, MB_OK | MB_ICONSTOP);
        return false;
      }
    }
  } else if (server_->isChecked()) {
    if (MntArgsCheckDlan(r, text, sizeof text) != 0) {
      message(text, MB_OK | MB_ICONSTOP);
      return false;
    }
  }
  return true;
}

// Validation runs only after a read that succeeded, so it checks what the page shows.
bool CMntArgsPropDlan::apply_check() { return ReadControls(true) && ValidateDlan(); }

// With either record missing the page counts as modified. Otherwise only the NIC count, the two
// timeouts and the two mode bits decide; other differences MntArgsDiff reports do not mark this
// page.
void CMntArgsPropDlan::UpdateModified() {
  const MntArgs* s = stored();
  MntArgs* r = work();
  if (!s || !r) {
    SetModified(true);
    return;
  }
  uint64_t mask = 0;
  MntArgsDiff(s, r, &mask);
  uint64_t rows = mnt_bit(MNTBIT_NUMNICARGS) | mnt_bit(MntDescLookup("px_read_timeout")->bit) |
                  mnt_bit(MntDescLookup("px_write_timeout")->bit);
  uint64_t modes = MNTOPT_DLAN_CLIENT | MNTOPT_DLAN_SERVER;
  SetModified((mask & rows) != 0 || ((s->mntoptions ^ r->mntoptions) & modes) != 0);
}
