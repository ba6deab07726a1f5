// The stand-in cluster peer as a child process of the load run (the
// xrfs-standin program), so that its sockets, threads and memory are not the
// load run's own. Its scenario file is rewritten and reloaded (SIGHUP) to
// switch fault knobs; the child confirms each reload on its standard output.
// The child ends with the load run (SIGTERM from stop(), or its parent's
// death). Not thread-safe: one driver thread owns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace hyload {

class StandinProcess {
 public:
  ~StandinProcess();
  // Starts `program` on root and scenario_path (already written), port
  // mapper on an ephemeral port. False with *error when it does not come up.
  bool start(const std::string& program, const std::string& root, const std::string& scenario_path,
             std::string* error);
  uint16_t pmap_port() const { return pmap_port_; }
  // Writes the scenario file and has the child take its knobs; false when it
  // does not confirm within timeout_ms.
  bool reload(const std::string& text, int timeout_ms, std::string* error);
  void stop();

 private:
  bool read_line(std::string* line, int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the child's standard output
  std::string pending_;
  std::string scenario_path_;
  uint16_t pmap_port_ = 0;
};

}  // namespace hyload
