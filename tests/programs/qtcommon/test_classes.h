// The shared window-program library's test classes, run one after another
// by main.
#pragma once

#include <QObject>

#include <memory>

std::unique_ptr<QObject> make_placement_test();
std::unique_ptr<QObject> make_sheet_test();
std::unique_ptr<QObject> make_env_test();
