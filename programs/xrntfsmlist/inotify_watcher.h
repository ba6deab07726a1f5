// The configuration-folder watcher on inotify.
//
// start() arms the watch on the folder (not its subfolders) and runs a worker
// thread that emits changed() once per wake-up in which changes were read; stop()
// wakes it through an event descriptor and waits a bounded time for it.
// The watch follows the folder's path, not the folder first found there: the
// folder and every folder above it are watched for being moved or removed,
// the parent for an entry of the folder's name, and the watches are armed
// again by the path whenever one of these happens (and every 500 ms while no
// folder is there), so a folder put back from elsewhere is watched in turn.
// A folder that cannot be watched at start is reported and ends the worker.
//
// Threads and locks: the worker shares one State record with the object
// (shared ownership, so a worker that outlives a timed-out stop still finds
// it). State::mutex guards stopping and finished; the worker emits its
// signals while holding it and only while stopping is false, so no signal
// follows stop() and the object may be destroyed after stop() returns. The
// signals reach the dialog through queued connections; the worker touches no
// widget.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "fsmlist_env.h"

class InotifyFolderWatcher : public FsmFolderWatcher {
  Q_OBJECT

 public:
  using FsmFolderWatcher::FsmFolderWatcher;
  ~InotifyFolderWatcher() override;

  int start(const std::string& folder) override;
  bool running() const override;
  bool stop(int wait_ms) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};
