// The four property sheets: each is made with its pages, starts its first
// page (which reads the FSM) and runs modally.
#include "console_sheets.h"

#include "console_pages.h"
#include "console_text.h"
#include "property_sheet.h"

namespace {

// The sheet lives on the caller's stack, so it must run modally here and not outlive the call;
// start(0) comes before the run, so page 0 is started before the sheet is shown.
void run_sheet(const ConsoleEnv& env, PropertySheet& sheet) {
  sheet.start(0);
  env.dialogs->run(&sheet);
}

}  // namespace

void show_fs_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent,
                   const QString& name) {
  PropertySheet sheet(load_string(IDS_FS_SHEET), parent);
  sheet.setObjectName(QStringLiteral("fsSheet"));
  // The factory captures env and state by reference, which holds because the sheet and its pages
  // end when this function returns.
  sheet.add_page(name, [&](QWidget* p) { return new FsPage(env, state, p); });
  run_sheet(env, sheet);
}

void show_sg_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent, int index) {
  (void)index;  // the page works on state.selected_sg
  PropertySheet sheet(load_string(IDS_SG_SHEET), parent);
  sheet.setObjectName(QStringLiteral("sgSheet"));
  // The caller must set state.selected_sg before calling, as on_list_activated does.
  sheet.add_page(QStringLiteral("Properties"), [&](QWidget* p) { return new SgPage(env, state, p); });
  run_sheet(env, sheet);
}

void show_quota_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent,
                      const QString& name, int kind) {
  (void)name;
  (void)kind;  // the sheet always opens on the user page
  PropertySheet sheet(load_string(IDS_QUOTA_SHEET), parent);
  sheet.setObjectName(QStringLiteral("quotaSheet"));
  // Kind 1 is the user page and kind 2 the group page; added first, the user page is index 0, the
  // one run_sheet starts.
  sheet.add_page(QStringLiteral("User Quotas"),
                 [&](QWidget* p) { return new QuotaPage(env, state, 1, p); });
  sheet.add_page(QStringLiteral("Group Quotas"),
                 [&](QWidget* p) { return new QuotaPage(env, state, 2, p); });
  run_sheet(env, sheet);
}

void show_debug_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent,
                      const QString& name) {
  PropertySheet sheet(QStringLiteral("Debug Settings"), parent);
  sheet.setObjectName(QStringLiteral("debugSheet"));
  sheet.add_page(name, [&](QWidget* p) { return new DebugPage(env, state, p); });
  run_sheet(env, sheet);
}
