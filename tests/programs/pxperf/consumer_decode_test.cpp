// The stand-in consumer's own reading of the collected data agrees with what
// the driver reported, and it refuses data that breaks the contract.
#include <gtest/gtest.h>

#include <string>

#include "pxperf_fixture.h"
#include "standins/perfmon/perfdata.h"

using namespace pxperf_test;

TEST_F(PxPerfTest, ConsumerReadsCardsAndCounters) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 10), nic("Karte \xe9\x80", 20), nic("", 30)});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  Collected c = collect(u"Global");
  ASSERT_EQ(c.status, 0u);
  std::vector<perfmon::PerfObject> objects;
  std::string error;
  // The decoder is given the byte and object counts that the collection reported, not the size of
  // the whole buffer.
  ASSERT_TRUE(perfmon::decode_objects(c.buffer.data(), c.bytes, c.objects, &objects, &error))
      << error;
  ASSERT_EQ(objects.size(), 1u);
  const perfmon::PerfObject& o = objects[0];
  ASSERT_EQ(o.instances.size(), 3u);
  EXPECT_EQ(perfmon::utf8_of(o.instances[0].name), "eth0");
  EXPECT_EQ(perfmon::utf8_of(o.instances[1].name), "Karte \u00e9\u20ac");
  EXPECT_EQ(perfmon::utf8_of(o.instances[2].name), "");
  // Each card was set up with a base of 10, 20 or 30, and its counter k reads that base plus k.
  for (size_t i = 0; i < 3; ++i)
    for (uint32_t k = 0; k < 15; ++k)
      EXPECT_EQ(o.instances[i].values.at(k), 10 * (i + 1) + k);
  std::string text = perfmon::format_objects(objects);
  // The formatted text names each instance with its unique id and parent, then lists its counters
  // by index.
  EXPECT_NE(text.find("  instance \"Karte \u00e9\u20ac\": unique id -1, parent 0/0\n    0: 20\n"),
            std::string::npos)
      << text;
  ClosePxPerf();
}

TEST(PerfmonDecode, RefusesBrokenData) {
  // A minimal valid object: header, one counter, no instances, a counter block.
  auto base = [] {
    // 112 bytes: a 64-byte object header, one 40-byte counter definition and an 8-byte counter
    // block holding a length word and one value.
    std::vector<uint8_t> b(64 + 40 + 8, 0);
    auto put = [&](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, 112);
    put(4, 104);
    put(8, 64);
    put(32, 1);
    // An instance count of 0xFFFFFFFF says the object has no instances, so the counter block
    // follows the definitions.
    put(40, 0xFFFFFFFF);
    put(64, 40);
    // The single counter is 4 bytes long and sits at offset 4 of the block, just after the block's
    // length word.
    put(64 + 32, 4);
    put(64 + 36, 4);
    put(104, 8);
    put(108, 42);
    return std::make_pair(b, put);
  };
  std::vector<perfmon::PerfObject> objects;
  std::string error;
  {
    auto [b, put] = base();
    ASSERT_TRUE(perfmon::decode_objects(b.data(), b.size(), 1, &objects, &error)) << error;
    EXPECT_EQ(objects[0].values.at(0), 42u);
  }
  struct Case {
    const char* name;
    size_t off;
    uint32_t value;
  } cases[] = {
      {"object longer than the data", 0, 113},
      {"definitions beyond the object", 4, 120},
      {"short header", 8, 60},
      {"more counters than definitions", 32, 3},
      {"counter outside its block", 64 + 36, 6},
      {"counter block longer than the object", 104, 16},
      {"instances past the end", 40, 1},
  };
  // Each case overwrites one little-endian word of the valid object, for example a counter offset
  // of 6 whose 4 bytes end at 10, past the 8-byte block, and the decoder must refuse the result
  // with an error text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bp = base();
    auto& b = bp.first;
    for (int i = 0; i < 4; ++i) b[c.off + i] = static_cast<uint8_t>(c.value >> (8 * i));
    EXPECT_FALSE(perfmon::decode_objects(b.data(), b.size(), 1, &objects, &error));
    EXPECT_FALSE(error.empty());
  }
}
