// Configured file systems of the stand-in peer's host; see fs_config.h.
#include "standins/cluster/fs_config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace xrpeer {

namespace {

// Defaults to zero sectors, so a disk whose type has no section adds nothing to any total.
struct DiskType {
  uint64_t sectors = 0;
  uint64_t sector_size = 512;
};

struct Disk {
  std::string name, type;
  bool up = true;
};

struct StripeGroup {
  std::string name;
  bool up = true, metadata = false, journal = false;
  uint32_t breadth = 16;
  std::vector<std::string> nodes;
};

bool yes(const std::string& v) { return strcasecmp(v.c_str(), "yes") == 0; }
bool up(const std::string& v) { return strcasecmp(v.c_str(), "up") == 0; }

// A size with an optional K, M or G suffix (powers of 1024); 0 when it does
// not read.
uint64_t size_of(const std::string& v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (end == v.c_str()) return 0;
  switch (*end) {
    case 'k': case 'K': return n << 10;
    case 'm': case 'M': return n << 20;
    case 'g': case 'G': return n << 30;
    case '\0': return n;
    default: return 0;
  }
}

}  // namespace

bool fs_config_name_ok(const std::string& name) {
  // Refusing a leading '.' keeps out "." and ".." and hidden files; the character set keeps '/'
  // out of the path.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

bool fs_config_read(const std::string& root, const std::string& name, const FsmData& base,
                    FsmData* data) {
  if (!fs_config_name_ok(name)) return false;
  // Only a file configures a file system: a folder of that name opens, but
  // would read as an empty configuration.
  const std::string path = root + "/config/" + name + ".cfg";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path);
  if (!in) return false;

  uint64_t block_size = 4096;
  std::map<std::string, DiskType> types;
  std::map<std::string, Disk> disks;
  std::vector<StripeGroup> sgs;
  std::string kind, section;
  for (std::string line; std::getline(in, line);) {
    // '#' starts a comment anywhere on a line, even inside a value.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) continue;
    // For example, "[Disk  d0 ]" gives kind "Disk" and section "d0". The kind is the first word
    // less its '['; the section is the rest up to ']', trimmed of blanks.
    if (key.front() == '[') {
      std::string rest;
      std::getline(words, rest);
      kind = key.substr(1);
      section = rest;
      size_t b = section.find_first_not_of(" \t");
      size_t e = section.find(']');
      section = b == std::string::npos || e == std::string::npos ? "" : section.substr(b, e - b);
      while (!section.empty() && isspace(static_cast<unsigned char>(section.back()))) section.pop_back();
      // A repeated [Disk] name reopens the same entry. Each [StripeGroup] header starts a new
      // group, so a repeated group name gives two groups, in file order.
      if (kind == "Disk") disks[section].name = section;
      if (kind == "StripeGroup") {
        sgs.emplace_back();
        sgs.back().name = section;
      }
      continue;
    }
    words >> value >> extra;
    // FsBlockSize is taken only before the first section header; a value that reads as 0 leaves
    // 4096.
    if (kind.empty() && key == "FsBlockSize") {
      if (uint64_t bs = size_of(value)) block_size = bs;
    } else if (kind == "DiskType") {
      if (key == "Sectors") types[section].sectors = std::strtoull(value.c_str(), nullptr, 10);
      if (key == "SectorSize") types[section].sector_size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (kind == "Disk") {
      if (key == "Type") disks[section].type = value;
      if (key == "Status") disks[section].up = up(value);
    } else if (kind == "StripeGroup" && !sgs.empty()) {
      StripeGroup& sg = sgs.back();
      if (key == "Status") sg.up = up(value);
      if (key == "MetaData") sg.metadata = yes(value);
      if (key == "Journal") sg.journal = yes(value);
      if (key == "StripeBreadth") sg.breadth = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      if (key == "Node") sg.nodes.push_back(value);
    }
  }

  // Built in a copy, so *data changes only at the end; every earlier return leaves it untouched.
  FsmData d = base;
  d.sgs.clear();
  d.disks.clear();
  d.stat.block_size = static_cast<uint32_t>(block_size);
  // The group and disk counts are set to -1, not counted from the file.
  d.stat.sg_count = -1;
  d.stat.disk_count = -1;
  d.stat.total = d.stat.free = 0;
  uint32_t ordinal = 0;
  for (const StripeGroup& g : sgs) {
    FsmStripeGroupData sg;
    sg.name = g.name;
    // Bits: 1 up or 2 down, 4 metadata, 8 journal. An up group with metadata and journal gives
    // 0xD.
    sg.status = (g.up ? 0x1u : 0x2u) | (g.metadata ? 0x4u : 0u) | (g.journal ? 0x8u : 0u);
    sg.breadth = g.breadth;
    for (const std::string& node : g.nodes) {
      auto disk = disks.find(node);
      // A node with no [Disk] section, or whose type has no [DiskType] section, gets zero sectors.
      // For a missing type, types[] also creates an empty entry.
      const DiskType type = disk == disks.end() ? DiskType{} : types[disk->second.type];
      // The group's blocks, summed per disk with integer division. For example, 1000000 sectors of
      // 512 bytes with 4096-byte blocks gives 125000.
      sg.total += type.sectors * type.sector_size / block_size;
      FsmDiskData dd;
      dd.value0 = type.sectors;
      dd.value8 = type.sector_size;
      // Ordinals number the disks from 1 across all groups, in file order.
      dd.word[0] = ++ordinal;
      dd.text[0] = node;
      dd.text[1] = g.name;
      d.disks.push_back(dd);
    }
    // A new file system: its metadata and journal take a hundredth.
    sg.free = sg.total - sg.total / 100;
    // A total of 125000 leaves 123750 free. The file system's totals are the sums over its groups.
    d.stat.total += sg.total;
    d.stat.free += sg.free;
    d.sgs.push_back(sg);
  }
  *data = d;
  return true;
}

}  // namespace xrpeer
