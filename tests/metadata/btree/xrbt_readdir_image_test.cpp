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

// A listing over blocks larger than the image takes several images of one
// block and gives every entry once, in order, each image a sound directory
// block of its own.
TEST(XrbtReaddirImage, AListingOfLargeBlocksGivesEveryEntryOnce) {
  for (uint32_t bsize : {4096u, 32768u}) {
    SCOPED_TRACE("block size " + std::to_string(bsize));
    MemHost h(XRBT_KIND_DIR, bsize, 8);
    std::vector<uint8_t> rec(8, 1);
    std::vector<std::pair<uint32_t, std::string>> want;
    int err = 0;
    // Long names, a few hashes shared by neighbours: images end inside a
    // block and inside a run of equal hashes.
    for (int i = 0; i < 60; ++i) {
      const uint32_t hash = 100 + uint32_t(i / 3);
      std::string name = std::string(200, char('a' + i % 26)) + std::to_string(i);
      ASSERT_EQ(xrbtree_insert(&h.tree, h.fh(), hash, name.data(), int(name.size()), rec.data(), 0,
                               &err),
                0)
          << err;
      want.emplace_back(hash, name);
    }
    std::vector<std::pair<uint32_t, std::string>> got;
    uint32_t key = 0;
    std::string keyname;
    bool named = false;
    for (int calls = 0;; ++calls) {
      ASSERT_LT(calls, 100) << "listing does not end";
      std::vector<uint8_t> buf(XRBT_READDIR_COPY, 0);
      uint32_t next_key = 0, blockno = 0, flags = 0;
      int next_len = 0, copied = 0;
      char next_name[XRBT_DIR_NAME_MAX + 1] = {};
      int n = xrbtree_readdir(&h.tree, h.fh(), key, named ? keyname.c_str() : nullptr, &next_key,
                              &next_len, next_name, &blockno, &flags, buf.data(), &copied);
      ASSERT_EQ(n, XRBT_READDIR_COPY);
      ASSERT_EQ(flags & XRBT_RD_RESTARTED, 0u);
      bool from = !named;
      const int ents = md::get_be16(buf.data(), XRBTDD_ENTS);
      ASSERT_EQ(md::get_be16(buf.data(), XRBTDD_BRKBASE),
                XRBTDD_HDR_SIZE + XRBTDDK_SIZE * size_t(ents));
      for (int i = 0; i < ents; ++i) {
        const xrbt_dir_key_t k = xrbt_dir_key_get(buf.data(), i);
        ASSERT_GE(k.base, XRBTDD_HDR_SIZE + XRBTDDK_SIZE * size_t(ents));
        ASSERT_LE(size_t(k.base) + k.len, size_t(n));
        const std::string name(reinterpret_cast<const char*>(buf.data()) + k.base + 8,
                               size_t(k.len - 8));
        if (!from && k.hash == key && name == keyname) from = true;
        if (from && k.hash >= key) got.emplace_back(k.hash, name);
      }
      if (flags & XRBT_RD_END) break;
      key = next_key;
      keyname.assign(next_name, size_t(next_len));
      named = true;
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
