// readdir hands back the image of one directory block: whatever it reports
// as copied must hold every entry the image lists (key entry and record),
// at every block size a directory tree may have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::MemHost;

namespace {

TEST(XrbtReaddirImage, EveryListedEntryLiesInsideTheBytesCopied) {
  for (uint32_t bsize : {512u, 2048u, 4096u, 32768u}) {
    SCOPED_TRACE("block size " + std::to_string(bsize));
    MemHost h(XRBT_KIND_DIR, bsize, 8);
    std::vector<uint8_t> rec(8, 1);
    int err = 0;
    for (int i = 0; i < 3; ++i) {
      std::string name = "entry" + std::to_string(i);
      ASSERT_EQ(xrbtree_insert(&h.tree, h.fh(), 100 + i, name.data(), int(name.size()), rec.data(),
                               0, &err),
                0)
          << err;
    }
    std::vector<uint8_t> buf(XRBT_READDIR_COPY, 0);
    uint32_t next_key = 0, blockno = 0, flags = 0;
    int next_len = 0, copied = 0;
    char next_name[XRBT_DIR_NAME_MAX + 1] = {};
    int n = xrbtree_readdir(&h.tree, h.fh(), 0, nullptr, &next_key, &next_len, next_name, &blockno,
                            &flags, buf.data(), &copied);
    if (n < 0) continue;  // refused: no image to misread
    ASSERT_EQ(n, copied);
    ASSERT_GE(n, int(XRBTDD_HDR_SIZE));
    const int ents = md::get_be16(buf.data(), XRBTDD_ENTS);
    EXPECT_EQ(ents, 3);
    for (int i = 0; i < ents; ++i) {
      ASSERT_LE(XRBTDD_HDR_SIZE + XRBTDDK_SIZE * size_t(i + 1), size_t(n));
      const xrbt_dir_key_t k = xrbt_dir_key_get(buf.data(), i);
      EXPECT_LE(size_t(k.base) + k.len, size_t(n))
          << "entry " << i << " (hash " << k.hash << ") has its record at " << k.base << ".."
          << k.base + k.len << ", past the " << n << " bytes reported as copied";
    }
  }
}

}  // namespace
