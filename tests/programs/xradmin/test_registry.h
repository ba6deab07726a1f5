// The console's test classes, run one after another by main.
#pragma once

#include <QObject>

#include <memory>

// Each factory returns a newly made test object owned by the caller. Smoke and start-host build
// theirs with make_unique, as their files show.
std::unique_ptr<QObject> make_units_test();
std::unique_ptr<QObject> make_shell_test();
std::unique_ptr<QObject> make_tree_test();
std::unique_ptr<QObject> make_fs_dialog_test();
std::unique_ptr<QObject> make_sheets_test();
std::unique_ptr<QObject> make_smoke_test();
std::unique_ptr<QObject> make_names_test();
std::unique_ptr<QObject> make_changing_cluster_test();
std::unique_ptr<QObject> make_disk_list_failure_test();
std::unique_ptr<QObject> make_start_host_test();
