// A shared secret is only a secret when its first line gives the key block
// something: a first line without a letter or a digit (an empty line before
// the secret, a line of blanks or punctuation) leaves every key word 0, the
// block any copy of the library can compute without the file. Such a file
// must not be used as the key: the digest fails instead of answering with
// the all-zero block.
#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/proto/auth.h"
#include "common/proto/auth_secret.h"
#include "common/proto/md5keyed.h"
#include "support/test_env.h"

namespace {

struct SecretCase {
  const char* name;
  const char* content;
};

inline std::ostream& operator<<(std::ostream& os, const SecretCase& c) { return os << c.name; }

class SecretWithoutKey : public testing::TestWithParam<SecretCase> {
 protected:
  void TearDown() override {
    unlink(path().c_str());
    auth_secret_exists();
  }
  static std::string path() { return xrfs_test::install_root() + "/config/.auth_secret"; }
};

TEST_P(SecretWithoutKey, IsNotUsedAsAnAllZeroKey) {
  { std::ofstream(path(), std::ios::binary) << GetParam().content; }
  auth_secret_exists();  // the file changed: the next digest reloads it

  uint32_t digest[4] = {};
  const int rc = auth_digest(0x01234567, 0x89abcdef, digest);

  const uint32_t zero_key[16] = {};
  uint32_t public_digest[4] = {};
  md5_keyed_key_block(zero_key, 0x01234567, 0x89abcdef, public_digest);
  EXPECT_FALSE(rc == 0 && memcmp(digest, public_digest, sizeof digest) == 0)
      << "the digest was made with the all-zero key block";
}

INSTANTIATE_TEST_SUITE_P(
    FirstLines, SecretWithoutKey,
    testing::Values(SecretCase{"empty_line_before_secret", "\nRealSecret2024\n"},
                    SecretCase{"crlf_before_secret", "\r\nRealSecret2024\r\n"},
                    SecretCase{"punctuation_only", "!@#$%^&*()-_=+\n"},
                    SecretCase{"blanks_only", "      \t \n"}),
    [](const testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

}  // namespace
