// The Distributed LAN page of the mount properties sheet (dialog 135): the
// client's LAN role for the file system (none, LAN client or LAN server), the
// client's read and write time-outs, the server's transfer settings, and the
// network interfaces a server serves on (at most one address per card).
//
// The page keeps the host's adapter table and one NIC block per address row
// (owned, built once at initialisation) and edits the entry's working
// record. Its rows show only the cards that are up; the record's NIC blocks
// are carried as they were read unless the user changed the rows that show
// them, so a card that is down (and has no row) keeps its block whatever
// else is changed. Owned by the sheet. GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include "common/net/adapters.h"
#include "mntargs_page.h"

class QLineEdit;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

class CMntArgsPropDlan : public CMntArgsPage {
  Q_OBJECT

 public:
  // Row images of the interface list (icon ids of the system's resources),
  // kept under Qt::UserRole of column 0.
  enum RowImage : int { IMG_UNCHECKED = 122, IMG_CHECKED = 123, IMG_ADAPTER = 124 };

  CMntArgsPropDlan(CMntArgsEditDlg* sheet, QWidget* parent);
  ~CMntArgsPropDlan() override;

  void init_page() override;
  bool apply_check() override;
  void UpdateModified() override;

  void LoadControls();
  bool ReadControls(bool report);
  bool ValidateDlan();

  QTreeWidget* nic_list() const { return nics_; }
  static int row_image(const QTreeWidgetItem* row);
  // Every row in list order (headers and addresses).
  std::vector<QTreeWidgetItem*> rows() const;

 private:
  void LoadNicList();
  void AddAdapterRows(int index, const adapter_entry_t& adapter);
  void ToggleNicRow();
  // The NIC block an address row carries, or null for a header row.
  const DlanBlock* row_block(const QTreeWidgetItem* row) const;
  // Whether a row carrying row_block shows the record's NIC block nic (as
  // checked in server mode): the same card, and the row's address unless
  // the block serves no particular address.
  static bool row_shows(const DlanBlock& nic, const DlanBlock* row_block);
  void set_image(QTreeWidgetItem* row, RowImage image);
  void update_enabling();
  // Reads one number box, a number up to max; false (with report: after a
  // message) when its text cannot be taken.
  bool read_number(QLineEdit* box, const char* name, bool report, uint64_t max, uint64_t* out);

  void on_mode();
  void on_box_changed();
  void on_list_changed();

  std::unique_ptr<adapter_info_t> adapters_;
  std::vector<std::unique_ptr<DlanBlock>> blocks_;  // one per address row
  char last_hwaddr_[16] = {};
  // The record's NIC blocks when the page was loaded.
  std::vector<DlanBlock> loaded_nics_;
  int toggling_ = 0;

  QRadioButton* disable_;  // 1409
  QRadioButton* client_;   // 1400
  QRadioButton* server_;   // 1401
  QLineEdit* read_timeout_;   // 1406
  QLineEdit* write_timeout_;  // 1407
  QLineEdit* xfer_count_;     // 1402
  QLineEdit* xfer_size_;      // 1403
  QLineEdit* window_;         // 1405
  QLineEdit* threads_;        // 1404
  QTreeWidget* nics_;         // 1408
};
