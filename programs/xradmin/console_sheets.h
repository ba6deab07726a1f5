// The console's property sheets, opened from the tree and the list panes:
// File System, Stripe Group, Quota (user and group pages) and Debug
// Settings. Each runs modally through ConsoleEnv::dialogs and returns when
// it closes; its pages read the current FSM (ConsoleState::current_fsm) when
// they are made and send changes as their controls are used.
#pragma once

#include <QString>

class QWidget;
struct ConsoleEnv;
struct ConsoleState;

void show_fs_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent,
                   const QString& name);
void show_sg_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent, int index);
void show_quota_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent,
                      const QString& name, int kind);
void show_debug_sheet(const ConsoleEnv& env, ConsoleState& state, QWidget* parent,
                      const QString& name);
