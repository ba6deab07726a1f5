// The files that the processes of the replacement race test write, and the
// versions they save: each version is named by a tag (0 for the text the test
// starts from, (writer + 1) * 1000 + save for the others) and is recognisable
// whole, byte for byte. Shared by the test and its writer program.
#pragma once

#include <cstdio>
#include <string>

namespace race {

// The writers, each replacing its own file in the installation root's
// config folder.
enum Kind : int {
  FSM_LIST,      // the FSM list model's save (line database, mode 3)
  NAME_SERVERS,  // the name-server list, written back as the database closes (mode 1)
  OPTIONS,       // a line database in mode 2, written back with CfgDbWrite
  INSTALL,       // configuration install, with its history copy
  RECORD,        // the labeler's configuration record writer
  KIND_COUNT
};

inline const char* kind_name(int kind) {
  static const char* const names[KIND_COUNT] = {"fsmlist", "servers", "options", "install",
                                                "record"};
  return kind >= 0 && kind < KIND_COUNT ? names[kind] : "";
}

inline int kind_of(const std::string& name) {
  for (int k = 0; k < KIND_COUNT; ++k)
    if (name == kind_name(k)) return k;
  return -1;
}

// The file's name in the config folder.
inline const char* file_of(int kind) {
  static const char* const files[KIND_COUNT] = {"fsmlist", "fsnameservers", "mntopts", "fs1.cfg",
                                                "fs2.cfg"};
  return files[kind];
}

constexpr int kSavesPerWriterMax = 1000;
inline int tag_of(int writer, int save) { return (writer + 1) * kSavesPerWriterMax + save; }

// Lines of a line-database version.
constexpr int kLines = 8;

inline std::string fsm_name(int tag, int k) {
  return "v" + std::to_string(tag) + "_" + std::to_string(k);
}
inline std::string server_name(int tag, int k) {
  return "h" + std::to_string(tag) + "-" + std::to_string(k);
}
inline std::string option_name(int k) { return "Opt" + std::to_string(k); }
inline std::string option_value(int tag) { return "t" + std::to_string(tag); }

// A configuration that loads; a version sets its Debug value to the tag.
inline const char* base_config() {
  return "[DiskType dt]\nSectors 20971520\nSectorSize 512\n"
         "[Disk d0]\nType dt\n"
         "[StripeGroup sg0]\nNode d0 0\n";
}
inline std::string install_text(int tag) {
  char head[64];
  snprintf(head, sizeof head, "Debug 0x%x\n", tag);
  return head + std::string(base_config());
}

// The file as the line database writes a version (the record writer's text
// is not built here: the test takes it from the writer itself).
inline std::string line_text(int kind, int tag) {
  std::string out;
  for (int k = 0; k < kLines; ++k) {
    if (kind == FSM_LIST) out += fsm_name(tag, k) + " . " + std::to_string(k + 1);
    if (kind == NAME_SERVERS) out += server_name(tag, k);
    if (kind == OPTIONS) out += option_name(k) + "=" + option_value(tag);
    out += "\r\n";
  }
  return out;
}

}  // namespace race
