// Configuration texts that parse, and that validation once let through, but
// that the run-time tables cannot hold: mixed sector sizes in one stripe
// group, a disk smaller than its stripe breadth, a disk type of 0 sectors or
// without a Sectors line, a stripe breadth beyond 32 bits of blocks. Each is
// otherwise valid (ReservedSpace No, so no mode refuses it for its size) and
// now fails validation with the message given.
#pragma once

#include <string>
#include <vector>

namespace xrfs_test {

struct unloadable_config {
  const char* name;     // a file-system name for it
  std::string text;
  const char* message;  // the validation error it gets
};

inline std::vector<unloadable_config> unloadable_configs() {
  const std::string head = "ReservedSpace No\n";
  const std::string one = "[Disk d0]\nType dt\n[StripeGroup sg0]\n";
  return {
      {"mixedsectors",
       head + "[DiskType a]\nSectors 20971520\nSectorSize 512\n"
              "[DiskType b]\nSectors 2621440\nSectorSize 4096\n"
              "[Disk d0]\nType a\n[Disk d1]\nType b\n[StripeGroup sg0]\nNode d0 0\nNode d1 1\n",
       "stripe group sg0 has disk d1 with sector size 4096, but disk d0 has 512"},
      {"smalldisks", head + "[DiskType dt]\nSectors 100\n" + one + "StripeBreadth 64\nNode d0 0\n",
       "Disk d0 in stripe group sg0 is smaller than its Stripe Breadth (12 of 64 FS Blocks)"},
      {"zerosectors", head + "[DiskType dt]\nSectors 0\n" + one + "Node d0 0\n",
       "Sectors in diskType 'dt' must be non-zero"},
      {"nosectors", head + "[DiskType dt]\nSectorSize 512\n" + one + "Node d0 0\n",
       "Sectors not defined for diskType 'dt'"},
      {"widebreadth",
       head + "[DiskType dt]\nSectors 20971520\n" + one + "StripeBreadth 4294967296\nNode d0 0\n",
       "Stripe group sg0's Stripe Breadth is too large (max: 4294967295 FS Blocks)"},
  };
}

}  // namespace xrfs_test
