// The cards of the client driver are the machine's: the extension loaded as
// the performance library loads it (the shared library, in this process and
// in the stand-in consumer's) sees the cards the driver stand-in was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pxperf_fixture.h"
#include "standins/perfmon/extension.h"
#include "standins/perfmon/perfdata.h"

using namespace pxperf_test;

namespace {

TEST_F(PxPerfTest, LoadedLibrarySeesTheDriversCards) {
  winsim::xrfs_set_proxy_nics({nic("nic0", 100), nic("nic1", 200)});

  // The objects linked into this test see both cards...
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  Collected linked = collect(nullptr);
  ASSERT_EQ(linked.status, 0u);
  ASSERT_EQ(le32(linked.buffer, 40), 2u) << "instances through the linked objects";
  ClosePxPerf();

  // ... and so must the library the performance library loads.
  perfmon::Extension ext;
  std::string error;
  ASSERT_TRUE(perfmon::load_extension(XRPXPERF_SO, "OpenPxPerf", "CollectPxPerf", "ClosePxPerf",
                                      &ext, &error))
      << error;
  ASSERT_EQ(ext.open(nullptr), 0u);
  perfmon::Collection c;
  ASSERT_TRUE(perfmon::collect(ext, nullptr, 64 * 1024, 1 << 20, kFill, &c, &error)) << error;
  std::vector<perfmon::PerfObject> objects;
  ASSERT_TRUE(perfmon::decode_objects(c.data.data(), c.data.size(), c.objects, &objects, &error))
      << error;
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].num_instances, 2);
  if (objects[0].instances.size() == 2) {
    EXPECT_EQ(objects[0].instances[0].name, u"nic0");
    EXPECT_EQ(objects[0].instances[1].values.at(0), 200u);
  }
  EXPECT_EQ(ext.close(), 0u);
  perfmon::unload_extension(&ext);
}

}  // namespace
