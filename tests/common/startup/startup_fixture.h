// Helpers of the start-up tests: files, registry clean-up and the probe runner.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_env.h"
#include "support/test_env.h"

namespace startup_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A fresh folder under the test's base folder.
inline std::string fresh_dir(const std::string& name) {
  static int seq = 0;
  std::string dir = xrfs_test::base_dir() + "/" + name + "." + std::to_string(++seq);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs fn, which may open the FIFO at fifo. True when fn came back on its
// own; false when it was still waiting after ten seconds, when a writer
// opens and closes the FIFO so that the open ends and the test can go on.
inline bool returns_without_writer(const std::string& fifo, const std::function<void()>& fn) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool on_its_own = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!on_its_own) {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
  runner.join();
  return on_its_own;
}

struct probe_result {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> values;  // "name=value" lines of out
};

// Runs the start-up probe with args; env entries ("NAME=value", or "NAME" to
// remove) change the inherited environment.
inline probe_result run_probe(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  xrfs_test::ChildEnvironment child_env(env);

  std::vector<std::string> argv_text{XRFS_STARTUP_PROBE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string dir = fresh_dir("probe");
  std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  probe_result r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), child_env.envp()) == 0) {
    // A start must not wait on anything: a probe still running after 20 s
    // is killed and counts as hung (exit code -2).
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exit_code = status == -1              ? -2
                  : WIFEXITED(status) ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  for (const auto& line : split_lines(r.out)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// A root with the standard folders; with_syslog copies the given library into
// bin as syslog.so.
inline std::string make_root(const char* syslog_library) {
  std::string root = fresh_dir("root");
  for (const char* sub : {"bin", "config", "debug", "data", "help"})
    std::filesystem::create_directories(root + "/" + sub);
  if (syslog_library) {
    std::filesystem::copy_file(syslog_library, root + "/bin/syslog.so",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(root + "/bin/syslog.so", std::filesystem::perms(0755));
  }
  return root;
}

}  // namespace startup_test
