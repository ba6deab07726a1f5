// The steps of the demo session, one per window program, each run by the
// driver in a process of its own. Each returns 0 when every check held.
#pragma once

#include <string>

namespace demo {

class Hand;

// Disk labeler: labels one path of each LUN, probes, exits.
int labeler_step(Hand& hand);
// Simple-configuration wizard: configures and creates fs_name.
int wizard_step(Hand& hand, const std::string& fs_name);
// FSM list editor: shows fs_name as started automatically.
int fsmlist_step(Hand& hand, const std::string& fs_name);
// Administration console: stops, starts and activates fs_name and shows its
// stripe groups, disks and property sheets.
int console_step(Hand& hand, const std::string& fs_name);
// Client configuration program: lists fs_name, maps it to drive, mounts it
// and reads its options back from the registry.
int client_step(Hand& hand, const std::string& fs_name, const std::string& drive);
// Versions tool: its box names the installed server program and client
// driver.
int versions_step(Hand& hand);

}  // namespace demo
