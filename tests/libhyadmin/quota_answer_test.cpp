// A quota answer names the user or group it is about: the library must not
// hand one user's record back as another's. The FSM here sits behind a
// relay that sends every reply twice, one message a request, so each
// quota request is answered with the reply to the one before it.
#include <cstring>
#include <functional>
#include <string>

#include "hy_env.h"
#include "libhyadmin/hyadmin.h"

namespace hy_test {
namespace {

using QuotaAnswer = FsmHyTest;

struct QuotaCall {
  const char* what;
  // Asks for (or sets) name's quota; the call's result and the record.
  std::function<int(int handle, const char* name, QuotaInfo* q)> run;
};

TEST_F(QuotaAnswer, OneUsersRecordIsNotAnothersAnswer) {
  // sample_data(): users bob and alice (1000 blocks hard, 800 soft), group
  // staff. bob gets other limits, and a group "ops" with others again.
  fsm().update([](xrpeer::FsmData& d) {
    for (auto& q : d.quotas)
      if (q.name == "bob") q.hard = 7, q.soft = 5;
    xrpeer::FsmQuotaData ops;
    ops.group = true;
    ops.name = "ops";
    ops.hard = 3;
    ops.soft = 2;
    d.quotas.push_back(ops);
    d.requests[13].twice = true;
  });
  const uint64_t block = 4096;
  const QuotaCall calls[] = {
      {"get user", [](int h, const char* n, QuotaInfo* q) { return HYAdmin_GetUserQuota(h, n, q); }},
      {"get group",
       [](int h, const char* n, QuotaInfo* q) { return HYAdmin_GetGroupQuota(h, n, q); }},
  };
  struct Ask {
    const char* name;
    uint64_t hard_blocks;
  };
  const std::pair<Ask, Ask> pairs[] = {{{"alice", 1000}, {"bob", 7}},
                                       {{"staff", 1000}, {"ops", 3}}};
  for (size_t i = 0; i < 2; ++i) {
    const QuotaCall& c = calls[i];
    SCOPED_TRACE(c.what);
    for (const Ask& ask : {pairs[i].first, pairs[i].second}) {
      QuotaInfo q{};
      int rc = c.run(fsm_, ask.name, &q);
      if (rc != 0) continue;  // refused: not taken for the answer
      EXPECT_STREQ(q.name, ask.name);
      EXPECT_EQ(q.hard_limit, ask.hard_blocks * block)
          << ask.name << " was answered with another record";
    }
  }

  // A set answers with the record as the FSM now holds it.
  QuotaInfo set{};
  set.hard_limit = 9 * block;
  set.soft_limit = 8 * block;
  int rc = HYAdmin_SetUserQuota(fsm_, "bob", &set);
  if (rc == 0) {
    EXPECT_EQ(set.hard_limit, 9 * block) << "bob's set was answered with another record";
  }
}

}  // namespace
}  // namespace hy_test

namespace hy_test {
namespace {

// A caller that asks with the record's own name field gets the record back
// under that name, not an emptied one.
TEST_F(QuotaAnswer, TheNameAskedWithIsKept) {
  QuotaInfo q{};
  strcpy(q.name, "alice");
  ASSERT_EQ(HYAdmin_GetUserQuota(fsm_, q.name, &q), 0);
  EXPECT_STREQ(q.name, "alice");
  EXPECT_EQ(q.hard_limit, 1000u * 4096u);
}

}  // namespace
}  // namespace hy_test
