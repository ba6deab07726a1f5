// Tallies of counted calls; see callcount.h.
#include "standins/callcount/callcount.h"

#include <numeric>

#include "standins/callcount/callcount_fns.h"

namespace callcount {

namespace {

std::vector<uint64_t> own_now() {
  // Sized by the number of counted functions, so index i matches callcount_name(i); callcount_own
  // fills every slot.
  std::vector<uint64_t> v(static_cast<size_t>(callcount_functions()));
  callcount_own(v.data());
  return v;
}

std::vector<uint64_t> all_now() {
  std::vector<uint64_t> v(static_cast<size_t>(callcount_functions()));
  callcount_all(v.data());
  return v;
}

uint64_t sum(const std::vector<uint64_t>& v) {
  return std::accumulate(v.begin(), v.end(), uint64_t{0});
}

// "name count, ..." of the non-zero counts of v.
std::string text_of(const std::vector<uint64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(callcount_name(static_cast<int>(i))) + " " + std::to_string(v[i]);
  }
  // An empty result reads "none", so a message never shows a blank list.
  return out.empty() ? "none" : out;
}

}  // namespace

// Counting is turned on before the baselines are taken, so every call after construction is
// counted. It stays on while any tally of any thread is alive.
CallTally::CallTally() {
  callcount_on(1);
  own_at_ = own_now();
  all_at_ = all_now();
}

CallTally::~CallTally() { callcount_on(-1); }

uint64_t CallTally::own() const { return sum(own_now()) - sum(own_at_); }

uint64_t CallTally::others() const {
  // Every other thread's: all threads' since, less this thread's since.
  return sum(all_now()) - sum(all_at_) - own();
}

std::string CallTally::own_calls() const {
  std::vector<uint64_t> v = own_now();
  for (size_t i = 0; i < v.size(); ++i) v[i] -= own_at_[i];
  return text_of(v);
}

std::string CallTally::other_calls() const {
  std::vector<uint64_t> all = all_now(), mine = own_now();
  // Per function, the growth of all threads since construction less this thread's growth. For
  // example, all up 5 and own up 2 leaves 3 for the other threads.
  for (size_t i = 0; i < all.size(); ++i) all[i] = all[i] - all_at_[i] - (mine[i] - own_at_[i]);
  return text_of(all);
}

}  // namespace callcount
