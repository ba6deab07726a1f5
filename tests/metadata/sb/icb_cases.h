// The ICBs a build writes, by inode size and stripe alignment: the marker at
// each place a reader may take it, and whether the build writes at all. A
// big-inode ICB ("XrFs$$44") is read at its stripe-aligned place, so a build
// without stripe alignment, which would leave only the plain copy, refuses.
#pragma once

namespace icb_test {

struct BuildCase {
  const char* what;
  int inode_bytes;
  int force;            // force_stripe_alignment during the build
  int build;            // icb_build's result
  const char* plain;    // marker at each place, "" for nothing written
  const char* aligned;
};

inline constexpr BuildCase kBuildCases[] = {
    {"plain", 512, 0, 0, "XrFs$$20", ""},
    {"stripe aligned", 512, 1, 0, "XrFs$$22", "XrFs$$22"},
    {"big inodes, stripe aligned", 1024, 1, 0, "XrFs$$44", "XrFs$$44"},
    {"big inodes without stripe alignment", 1024, 0, -1, "", ""},
};

}  // namespace icb_test
