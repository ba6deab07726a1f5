// The environment of a child process a test starts: this process's
// environment with changes, as posix_spawn takes it.
#pragma once

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace xrfs_test {

// Each change is "NAME=value" (set) or "NAME" (remove). The object owns the
// texts; envp() stays valid while it lives.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const std::string& kv : changes) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos)
        vars.erase(kv);
      else
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : vars) text_.push_back(k + "=" + v);
    for (std::string& s : text_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

}  // namespace xrfs_test
