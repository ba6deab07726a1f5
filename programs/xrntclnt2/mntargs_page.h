// What the four pages of the mount properties sheet share: the entry they
// edit, the loading flag that makes a page ignore the change notifications of
// its own writes, the modified state behind the sheet's Apply button, and the
// edit boxes bound to rows of the mount description table (showing numbers
// with format_size, reading them with parse_size, range checks, the field
// help box and validation).
//
// A page edits the entry's working record in place and compares it with the
// entry's stored record (its status record's mount record; none for a file
// system that is not configured). Pages are made by the sheet the first time
// they are shown and belong to it through their Qt parent. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "mountcfg/fslist.h"
#include "mountcfg/mntargs.h"
#include "programs/qtcommon/property_sheet.h"

class CMntArgsEditDlg;
class QLineEdit;
struct ClntCfgEnv;

// Object name of a control: "c<id>".
QString mntargs_control_name(int id);

// How a bound box shows its field.
enum MntFieldConv : int {
  MNTCONV_VALUE = 0,      // the value itself
  MNTCONV_MEGABYTES = 1,  // the field holds MB; the box shows bytes
  MNTCONV_THRESHOLD = 2,  // the field holds a threshold; the box shows threshold - 1
};

// A page's table of bound boxes, ended by control 0.
struct PageFieldTable {
  int control;
  const char* keyword;
  MntFieldConv conv;
};

class CMntArgsPage : public xrqt::PropertyPage {
  Q_OBJECT

 public:
  CMntArgsPage(CMntArgsEditDlg* sheet, int dialog_id, QWidget* parent);
  ~CMntArgsPage() override = default;

  // Runs once, right after the sheet made the page: LoadControls.
  void init_page() override = 0;
  // Apply: read with messages and validate; false after a message.
  virtual bool apply_check() = 0;
  // Leaving the page: false keeps the page. The same checks as Apply unless
  // a page decides otherwise.
  bool kill_active() override { return apply_check(); }
  // Compares the working record with the stored one and sets the modified
  // state.
  virtual void UpdateModified() = 0;

  bool modified() const { return modified_; }

 protected:
  // One bound box.
  struct BoundField {
    int control;
    const MntDesc* row;
    MntFieldConv conv;
    QLineEdit* box;
  };

  CMntArgsEditDlg* sheet() const { return sheet_; }
  FsListEntry* entry() const;
  MntArgs* work() const;
  // The stored record, or null when the file system is not configured.
  const MntArgs* stored() const;
  bool configured() const { return stored() != nullptr; }
  const ClntCfgEnv& env() const;

  void SetModified(bool modified);

  // A plain box with the caption "Client Configuration".
  int message(const QString& text, unsigned type);
  // A box for a library text (Latin-1 as the library writes it).
  int message(const char* text, unsigned type);

  // Looks every keyword up in the description table and makes each box
  // (an edit box named c<control>, without a layout: the page places it).
  void BindPageFields(const PageFieldTable* table);
  const std::vector<BoundField>& fields() const { return fields_; }
  const BoundField* field(int control) const;
  QLineEdit* box(int control) const;
  uint64_t field_mask() const { return field_mask_; }

  // Writes every bound field into its box (the caller holds the loading flag).
  void LoadFields();
  // Reads every bound box into the working record. With report, the first
  // unparsable text stops the read after the field help box (MNTREAD_STOPPED),
  // and each value out of range is reported and left out; without report an
  // unparsable text reads as 0. MNTREAD_FAILED when a value could not be
  // taken. Boxes for which skip_field is true are not read.
  enum ReadResult : int { MNTREAD_OK = 0, MNTREAD_FAILED = 1, MNTREAD_STOPPED = 2 };
  ReadResult ReadFields(bool report);
  virtual bool skip_field(int /*control*/) const { return false; }
  // Range-checks every bound row; the first failure shows its text.
  bool ValidateFields();
  // The field help box of a row with an error text.
  void ShowFieldHelp(const MntDesc* row, const char* error);

  // The loading counter: change notifications are ignored while it is set.
  int loading_ = 0;
  struct Loading {
    explicit Loading(CMntArgsPage* p) : page(p) { ++page->loading_; }
    ~Loading() { --page->loading_; }
    CMntArgsPage* page;
  };

 private:
  CMntArgsEditDlg* sheet_;
  bool modified_ = false;
  std::vector<BoundField> fields_;
  uint64_t field_mask_ = 0;
};

// Reads a box's text the way the pages do: at most 127 characters.
QByteArray mntargs_box_text(const QLineEdit* box);
// Reads a box's number with parse_size; false (value 0) when the text holds
// no number or anything besides one number and blanks ("12x").
bool mntargs_parse_number(const QByteArray& text, int64_t* value);
// format_size of a value as a QString ("" when it does not fit).
QString mntargs_format_size(uint64_t value);
