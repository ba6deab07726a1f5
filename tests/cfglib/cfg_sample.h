// Configuration texts shared by the configuration library tests.
#pragma once

namespace cfgtest {

// The smallest text that validates cleanly: one disk type of 10 GiB, one
// disk and one stripe group (journal and metadata default to it, with two
// warnings).
inline const char kMinimalBody[] =
    "[DiskType dt]\nSectors 20971520\nSectorSize 512\n"
    "[Disk d0]\nType dt\n"
    "[StripeGroup sg0]\nNode d0 0\n";

}  // namespace cfgtest
