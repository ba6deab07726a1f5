// A program that loads libhyadmin.so, lets a thread of its own (one that
// lives on, as a pool's thread does) start and use the library, unloads the
// library from its main thread, and does that again for a number of cycles.
// It prints one line per cycle, "cycle N descriptors D", with the number of
// descriptors the process holds after the unload, and exits 0; 2 when the
// library or a call cannot be found, 3 when it is still loaded after the
// unload.
//   hyadmin_worker_unload LIBRARY CYCLES
#include <dirent.h>
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the listing's own
}

// One thread that runs the jobs it is given, one at a time, and lives until
// the program ends.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || job_; });
      if (quit_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int cycles = atoi(argv[2]);
  Worker worker;
  for (int c = 0; c < cycles; ++c) {
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 2;
    auto init = reinterpret_cast<int (*)()>(dlsym(lib, "HYAdmin_Init"));
    if (!init) return 2;
    worker.run([&] { init(); });
    dlclose(lib);
    if (void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      return 3;
    }
    printf("cycle %d descriptors %d\n", c, open_descriptors());
    fflush(stdout);
  }
  return 0;
}
