// Mount-point paths: the canonical form, comparisons by whole names, and the
// mapper that only ever resolves inside the machine's drive folders.
#include "winsim/mountpaths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "support/fresh_host.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

using xrfs_test::FreshHostTest;

class MountPathsTest : public FreshHostTest {
 protected:
  std::string drives() const { return host() + "/drives"; }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(MountPathsTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"C:\\Mnt\\a", "C:\\Mnt\\a"},
      {"C:\\Mnt\\.\\a", "C:\\Mnt\\a"},
      {"C:\\Mnt\\zz\\..\\a", "C:\\Mnt\\a"},
      {"C:\\Mnt\\\\a", "C:\\Mnt\\a"},
      {"C:\\.\\Mnt\\a\\", "C:\\Mnt\\a"},
      {"c:\\MNT\\a\\\\", "c:\\MNT\\a"},  // the spelling's case is kept
      {"C:\\a\\..", "C:\\"},
      {"C:\\", "C:\\"},
      {"e:", "e:\\"},
      {"C:\\a b\\c.d", "C:\\a b\\c.d"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(winsim::mount_point_canonical(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Nothing but a folder on a drive has a canonical form, and nothing else is
// ever mapped to the host: rooted, relative, drive-relative, device and
// network paths, forward slashes and climbs above the root.
TEST_F(MountPathsTest, PathsOnNoDriveAreRefused) {
  for (std::string_view in :
       {std::string_view("\\Mnt\\a"), std::string_view("rel\\m"), std::string_view("C:rel\\m"),
        std::string_view("C:.."), std::string_view("C:/Mnt/a"), std::string_view("C:\\Mnt/a"),
        std::string_view("/etc/m"), std::string_view("\\\\?\\C:\\a"),
        std::string_view("\\\\.\\PhysicalDrive0"), std::string_view("\\\\server\\share\\a"),
        std::string_view("C:\\..\\x"), std::string_view("C:\\a\\..\\..\\x"),
        std::string_view("C:\\.\\..\\x"), std::string_view("1:\\a"), std::string_view(""),
        std::string_view("C:\\a\0b", 6)}) {
    SCOPED_TRACE(std::string(in));
    std::string out = "untouched";
    SetLastError(0);
    EXPECT_FALSE(winsim::mount_point_canonical(in, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    SetLastError(0);
    EXPECT_FALSE(winsim::mount_point_host_path(in, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(out, "untouched");
  }
}

TEST_F(MountPathsTest, SameAndContainsCompareWholeNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    bool a_contains_b;
  } const cases[] = {
      {"C:\\Mnt\\a", "c:\\mnt\\.\\A\\", true, true},
      {"C:\\Mnt\\a", "C:\\Mnt\\zz\\..\\a", true, true},
      {"C:\\Mnt\\a", "C:\\Mnt\\\\a", true, true},
      {"C:\\Mnt\\a", "C:\\Mnt\\ab", false, false},
      {"C:\\Mnt\\ab", "C:\\Mnt\\a", false, false},
      {"C:\\Mnt\\a", "C:\\Mnt\\a\\b", false, true},
      {"C:\\Mnt\\a\\b", "C:\\Mnt\\a", false, false},
      {"C:\\Mnt\\a", "C:\\Mnt\\.\\a\\..\\a\\sub", false, true},
      {"C:\\", "c:\\Mnt", false, true},
      {"E:", "e:\\", true, true},
      {"E:", "F:\\", false, false},
      {"C:\\Mnt\\a", "D:\\Mnt\\a", false, false},
      // Texts on no drive: only their own spelling, case and one trailing
      // backslash aside; never the same as a folder on a drive.
      {"\\Mnt\\a", "\\mnt\\A\\", true, false},
      {"\\Mnt\\a", "\\Mnt\\.\\a", false, false},
      {"\\Mnt\\a", "C:\\Mnt\\a", false, false},
      {"C:/Mnt/a", "C:\\Mnt\\a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(winsim::mount_point_same(c.a, c.b), c.same);
    EXPECT_EQ(winsim::mount_point_same(c.b, c.a), c.same);
    EXPECT_EQ(winsim::mount_point_contains(c.a, c.b), c.a_contains_b);
  }
}

// A name that exists on the host under another case is that entry; several
// entries that differ only in case resolve to the first in byte order,
// whichever case the path is typed in.
TEST_F(MountPathsTest, ExistingNamesResolveWhateverTheirCase) {
  std::filesystem::create_directories(drives() + "/c/Mnt/Data");
  std::filesystem::create_directories(drives() + "/c/dup");
  std::filesystem::create_directories(drives() + "/c/Dup");
  std::string out;
  ASSERT_TRUE(winsim::mount_point_host_path("c:\\MNT\\data\\New\\x", &out));
  EXPECT_EQ(out, drives() + "/c/Mnt/Data/New/x");
  ASSERT_TRUE(winsim::mount_point_host_path("C:\\dup", &out));
  EXPECT_EQ(out, drives() + "/c/Dup");
  ASSERT_TRUE(winsim::mount_point_host_path("C:\\DUP\\", &out));
  EXPECT_EQ(out, drives() + "/c/Dup");
  ASSERT_TRUE(winsim::mount_point_host_path("E:\\", &out));
  EXPECT_EQ(out, drives() + "/e");
}

// A link on the host is another name of the folder it leads to: a path
// through a link to a folder on a drive has that folder's form, on whichever
// drive it lies, and maps to that folder; a link to a folder off the drives
// leaves the machine (no form, no host folder); a link to nothing is a name
// of its own. Nothing is made anywhere.
TEST_F(MountPathsTest, LinksAreNamesOfTheFolderTheyLeadTo) {
  namespace fs = std::filesystem;
  const std::string c = drives() + "/c";
  fs::create_directories(c + "/Mnt/a");
  fs::create_directories(drives() + "/e/data");
  const std::string off = host() + "/off";  // in the host folder, on no drive
  fs::create_directories(off + "/pre");
  fs::create_symlink(c + "/Mnt", c + "/L");
  fs::create_symlink("Mnt/a", c + "/R");  // relative
  fs::create_symlink(c + "/L", c + "/LL");  // a link to a link
  fs::create_symlink(drives() + "/e/data", c + "/X");
  fs::create_symlink(drives() + "/e", c + "/E");
  fs::create_symlink(c + "/gone", c + "/Dead");
  fs::create_symlink(off, c + "/Out");
  fs::create_symlink(host(), c + "/Host");
  fs::create_symlink(drives(), c + "/Drives");
  // Every entry under the host folder, links not followed.
  auto listing = [&] {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(host())) all.insert(e.path().string());
    return all;
  };
  const auto before = listing();

  struct Case {
    const char* in;
    const char* canon;  // null: leaves the machine
    const char* host;   // under the drives' folder
  } const cases[] = {
      {"C:\\L\\a", "C:\\Mnt\\a", "/c/Mnt/a"},
      // Names after the link keep their spelling; the host folder is the one.
      {"c:\\l\\.\\A\\new\\", "C:\\Mnt\\A\\new", "/c/Mnt/a/new"},
      {"C:\\R", "C:\\Mnt\\a", "/c/Mnt/a"},
      {"C:\\LL\\a\\x", "C:\\Mnt\\a\\x", "/c/Mnt/a/x"},
      {"C:\\X\\y", "E:\\data\\y", "/e/data/y"},
      {"C:\\E", "E:\\", "/e"},
      {"C:\\Mnt\\a", "C:\\Mnt\\a", "/c/Mnt/a"},
      {"C:\\Dead", "C:\\Dead", "/c/Dead"},
      {"C:\\Dead\\x", "C:\\Dead\\x", "/c/Dead/x"},
      {"C:\\Out", nullptr, nullptr},
      {"C:\\Out\\pre\\x", nullptr, nullptr},
      {"c:\\out\\new", nullptr, nullptr},
      {"C:\\Host\\drives\\c", nullptr, nullptr},
      {"C:\\Drives\\c", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    std::string canon = "untouched", mapped = "untouched";
    SetLastError(0);
    EXPECT_EQ(winsim::mount_point_canonical(k.in, &canon), k.canon != nullptr);
    EXPECT_EQ(winsim::mount_point_host_path(k.in, &mapped), k.canon != nullptr);
    if (!k.canon) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
      EXPECT_EQ(canon, "untouched");
      EXPECT_EQ(mapped, "untouched");
      // A record stored in such a form still finds itself, and only itself.
      EXPECT_TRUE(winsim::mount_point_same(k.in, k.in));
      EXPECT_FALSE(winsim::mount_point_same(k.in, "C:\\Mnt\\a"));
      EXPECT_FALSE(winsim::mount_point_contains("C:\\", k.in));
      continue;
    }
    EXPECT_EQ(canon, k.canon);
    char real[4096];
    EXPECT_EQ(mapped, (realpath(drives().c_str(), real) ? std::string(real) : "") + k.host);
    // A drive's root is the drive, told by its text: a folder, even one that
    // leads to a drive's root, is never that drive.
    EXPECT_EQ(winsim::mount_point_same(k.in, k.canon),
              !winsim::mount_point_is_drive_root(k.canon) ||
                  winsim::mount_point_is_drive_root(k.in));
  }
  EXPECT_FALSE(winsim::mount_point_same("C:\\E", "E:"));
  EXPECT_TRUE(winsim::mount_point_same("C:\\E", "c:\\e\\"));
  EXPECT_TRUE(winsim::mount_point_same("C:\\L\\a", "C:\\R\\"));
  EXPECT_FALSE(winsim::mount_point_same("C:\\L", "C:\\Mnt\\a"));
  EXPECT_TRUE(winsim::mount_point_contains("C:\\L", "C:\\R\\b"));
  EXPECT_TRUE(winsim::mount_point_contains("E:", "C:\\X"));
  EXPECT_FALSE(winsim::mount_point_contains("C:\\", "C:\\X"));
  EXPECT_FALSE(winsim::mount_point_same("C:\\Dead", "C:\\gone"));
  // The drive's root in any spelling, by the text alone.
  for (const char* root : {"E:", "e:\\", "E:\\.", "E:\\\\", "E:\\a\\..\\", "E:\\.\\.\\"})
    EXPECT_TRUE(winsim::mount_point_is_drive_root(root)) << root;
  for (const char* folder : {"E:\\a", "C:\\E", "E:\\..", "E:.", "\\", "E:/"})
    EXPECT_FALSE(winsim::mount_point_is_drive_root(folder)) << folder;

  EXPECT_EQ(listing(), before);
}

// Random texts over the pieces of every spelling against the host layer's
// own lexical translation: a text has a canonical form exactly when it
// starts with "X:\" (or is "X:"), has no forward slash and the host layer
// keeps it on its drive; its form is stable, names the same host folder,
// lies in the drive's folder, and the comparisons agree with the host paths.
TEST_F(MountPathsTest, RandomTextsAgreeWithTheHostTranslation) {
  const char* const pieces[] = {"C:", "c:", "E:", "\\", "\\", "\\\\", ".", "..", "a", "A",
                                "ab", "Mnt", "/", "x y", "\\\\?\\", ":"};
  const unsigned seed = 3201;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), count(0, 9);
  auto text = [&] {
    std::string s;
    if (rng() % 4) s = std::string(pieces[rng() % 3]) + "\\";  // mostly on a drive
    for (size_t n = count(rng); n > 0; --n) s += pieces[piece(rng)];
    return s;
  };
  // Another spelling of a text: each backslash doubled, or followed by "."
  // or by a name and "..", and letters in either case.
  auto respell = [&](const std::string& s) {
    const char* const seps[] = {"\\", "\\\\", "\\.\\", "\\zz\\..\\"};
    std::string r;
    for (char c : s) {
      if (c == '\\') {
        r += seps[rng() % 4];
      } else {
        r += static_cast<char>(rng() % 2 ? toupper(static_cast<unsigned char>(c))
                                         : tolower(static_cast<unsigned char>(c)));
      }
    }
    return r;
  };
  auto on_drive_model = [](const std::string& s) {
    if (s.size() < 2 || !isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':') return false;
    if (s.size() > 2 && s[2] != '\\') return false;
    if (s.find('/') != std::string::npos) return false;
    std::string h;
    return winsim::host_path(s, &h);  // refuses a climb above the drive
  };
  // Host folders compared as the platform compares names.
  auto lexical = [](const std::string& s) { return lower(winsim::host_path(s)); };
  int same_seen = 0, below_seen = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string a = text();
    std::string b = rng() % 2 ? respell(a) + (rng() % 2 ? "\\" + text() : "") : text();
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(i) + ": '" + a +
                 "' '" + b + "'");
    std::string ca, cb;
    bool on_a = winsim::mount_point_canonical(a, &ca);
    bool on_b = winsim::mount_point_canonical(b, &cb);
    ASSERT_EQ(on_a, on_drive_model(a));
    ASSERT_EQ(on_b, on_drive_model(b));
    if (on_a) {
      std::string again, host_a;
      ASSERT_TRUE(winsim::mount_point_canonical(ca, &again));
      ASSERT_EQ(again, ca);
      ASSERT_TRUE(winsim::mount_point_same(a, ca));
      ASSERT_TRUE(winsim::mount_point_host_path(a, &host_a));
      // No folder exists on this host, so the mapper is the lexical translation.
      ASSERT_EQ(host_a, winsim::host_path(a));
      std::string drive = drives() + "/" + static_cast<char>(tolower(a[0]));
      ASSERT_EQ(host_a.compare(0, drive.size(), drive), 0);
      ASSERT_EQ(host_a.find("/./"), std::string::npos);
      ASSERT_EQ(host_a.find("/../"), std::string::npos);
    }
    if (on_a && on_b) {
      std::string ha = lexical(a), hb = lexical(b);
      ASSERT_EQ(winsim::mount_point_same(a, b), ha == hb);
      bool below = hb == ha || (hb.size() > ha.size() && hb.compare(0, ha.size(), ha) == 0 &&
                                hb[ha.size()] == '/');
      same_seen += ha == hb;
      below_seen += below && ha != hb;
      ASSERT_EQ(winsim::mount_point_contains(a, b), below);
    } else {
      ASSERT_FALSE(winsim::mount_point_contains(a, b));
      if (on_a != on_b) {
        ASSERT_FALSE(winsim::mount_point_same(a, b));
      }
    }
  }
  // The texts reached both answers often.
  EXPECT_GT(same_seen, 200);
  EXPECT_GT(below_seen, 200);
  EXPECT_FALSE(std::filesystem::exists(drives() + "/c"));  // nothing was made
}

}  // namespace
