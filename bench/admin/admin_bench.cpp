// The administration library's request rate with 8 threads on 8 FSM handles
// against 1 thread on one handle. The stand-in cluster serves 8 FSMs (a
// handle's slot is one host and FSM pair, so the 8 handles are 8 slots with
// their own connection and mutex); every request is HYAdmin_FSMStat, one
// framed round trip on loopback. Rates in thousands of requests a second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness/bench_table.h"
#include "libhyadmin/hyadmin.h"
#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"

namespace {

constexpr int kFsms = 8;

// Requests a second (thousands) of `threads` threads, each sending requests
// on its own handle for about `seconds`: every thread runs for the whole
// window, so a thread the scheduler held back costs its own requests only.
double rate(const std::vector<int>& handles, int threads, double seconds) {
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      FsmStat st;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (HYAdmin_FSMStat(handles[size_t(t)], &st) != 0) failures.fetch_add(1);
        ++n;
      }
      total += n;
    });
  while (ready.load() < threads) std::this_thread::yield();
  const double t0 = xrbench::now_seconds();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double s = xrbench::now_seconds() - t0;
  if (failures.load() != 0) {
    std::fprintf(stderr, "%d requests failed\n", failures.load());
    std::exit(1);
  }
  return double(total.load()) / s / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  const double seconds = args.smoke ? 0.02 : 0.5;
  xrbench::ScratchDir dir("admin");
  const std::string root = dir.path() + "/root";
  std::filesystem::create_directories(root + "/config");
  std::filesystem::create_directories(root + "/debug");
  std::filesystem::create_directories(dir.path() + "/peer/config");
  setenv("XRFS_HOST_DIR", (dir.path() + "/host").c_str(), 1);
  setenv("XRFSROOT", root.c_str(), 1);

  xrpeer::PeerOptions options;
  options.root = dir.path() + "/peer";
  xrpeer::ClusterPeer peer(options);
  std::string error;
  if (!peer.start(&error)) {
    std::fprintf(stderr, "stand-in: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(root + "/config/fsports") << "altpmap " << peer.pmap_port() << "\n";

  std::vector<std::unique_ptr<xrpeer::FsmServer>> fsms;
  std::vector<xrpeer::NsService> services;
  for (int i = 0; i < kFsms; ++i) {
    xrpeer::FsmData data;
    data.stat.block_size = 4096;
    const std::string name = "fs" + std::to_string(i);
    fsms.push_back(std::make_unique<xrpeer::FsmServer>(name, data));
    if (!fsms.back()->start(&error)) {
      std::fprintf(stderr, "stand-in FSM: %s\n", error.c_str());
      return 1;
    }
    xrpeer::NsService s;
    s.type = 1;
    s.name = name;
    s.port = fsms.back()->port();
    s.index_word = 0x8000;
    s.pid = 4242 + i;
    services.push_back(s);
  }
  peer.update_scenario([&](xrpeer::Scenario& s) { s.ns.services = services; });

  HYAdmin_Init();
  char text[256] = "";
  const int ns = HYAdmin_NSConnect("127.0.0.1", text);
  if (ns < 0) {
    std::fprintf(stderr, "name-server connect: %d %s\n", ns, text);
    return 1;
  }
  std::vector<int> handles;
  for (int i = 0; i < kFsms; ++i) {
    FsmEntry e{};
    const std::string name = "fs" + std::to_string(i);
    int h = HYAdmin_NSFsmLocate(ns, name.c_str(), -1, &e) == 0 ? HYAdmin_FSMConnect(0, &e) : -1;
    if (h < 0) {
      std::fprintf(stderr, "cannot connect to FSM %s\n", name.c_str());
      return 1;
    }
    handles.push_back(h);
  }
  rate(handles, kFsms, seconds / 10);  // warm every connection

  xrbench::Row row{"administration library requests, 8 threads on 8 FSM handles vs 1 thread",
                   "k req/s", xrbench::Goal::AtLeast, 5.0, {}, {}};
  xrbench::interleave(
      &row, args.reps, [&] { return rate(handles, kFsms, seconds); },
      [&] { return rate(handles, 1, seconds); });
  xrbench::print_row(row);

  for (int h : handles) HYAdmin_FSMDisconnect(h);
  HYAdmin_NSDisconnect(ns);
  HYAdmin_Teardown();
  for (auto& f : fsms) f->stop();
  peer.stop();
  return 0;
}
