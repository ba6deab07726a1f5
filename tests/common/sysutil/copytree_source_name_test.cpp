// copy_tree copies a source folder into a new folder below the target,
// however the source path is spelled: a source ending in "..", "." or a
// separator must not make the copy write beside the target or straight into
// it over the target's own files.
#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/sysutil/sysutil.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SpellingCase {
  const char* name;
  const char* source_tail;  // appended to "<case>\src"
};

inline std::ostream& operator<<(std::ostream& os, const SpellingCase& c) { return os << c.name; }

class CopyTreeSourceSpelling : public testing::TestWithParam<SpellingCase> {};

TEST_P(CopyTreeSourceSpelling, CopyStaysInAFolderBelowTheTarget) {
  const fs::path base = fs::path(xrfs_test::base_dir()) / (std::string("spell-") + GetParam().name);
  fs::create_directories(base / "src" / "inner");
  std::ofstream(base / "src" / "top.txt") << "from source";
  std::ofstream(base / "src" / "inner" / "deep.txt") << "deep";
  const fs::path outside = base / "out";
  const fs::path target = outside / "target";
  fs::create_directories(target);
  std::ofstream(target / "top.txt") << "target's own";

  const std::string source = base.string() + "\\src" + GetParam().source_tail;
  const int rc = copy_tree(target.string().c_str(), source.c_str());

  // Nothing appears beside the target.
  for (const auto& e : fs::directory_iterator(outside))
    EXPECT_EQ("target", e.path().filename().string()) << "written beside the target (rc " << rc << ")";
  // The target's own file is left as it was.
  EXPECT_EQ("target's own", read_file(target / "top.txt")) << "rc " << rc;
}

INSTANTIATE_TEST_SUITE_P(Spellings, CopyTreeSourceSpelling,
                         testing::Values(SpellingCase{"parent_of_subfolder", "\\inner\\.."},
                                         SpellingCase{"parent_posix", "/inner/.."},
                                         SpellingCase{"dot", "\\."},
                                         SpellingCase{"trailing_backslash", "\\"}),
                         [](const testing::TestParamInfo<SpellingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
