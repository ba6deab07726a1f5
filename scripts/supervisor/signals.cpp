/*
 * Sets up the supervisor's signal handling. block_signals masks INT, TERM, HUP and CHLD and
 * returns a non-blocking, close-on-exec signalfd, from which take_signal reads one pending signal
 * at a time. block_signals also records once whether HUP arrived ignored; hup_ignored and
 * reset_signals_for_exec read that record, so block_signals must run first.
 */
#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

namespace supervisor {

namespace {
bool g_hup_ignored = false;
}  // namespace

int block_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction old {};
  // A null new action only reads the inherited HUP disposition, so an ignored HUP is seen before
  // anything changes it.
  sigaction(SIGHUP, nullptr, &old);
  g_hup_ignored = old.sa_handler == SIG_IGN;
  if (g_hup_ignored) sigdelset(&set, SIGHUP);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool hup_ignored() { return g_hup_ignored; }

void reset_signals_for_exec() {
  static const int kDefaults[] = {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD};
  for (int sig : kDefaults) signal(sig, SIG_DFL);
  signal(SIGHUP, g_hup_ignored ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int take_signal(int sfd) {
  signalfd_siginfo info;
  ssize_t n;
  do n = read(sfd, &info, sizeof info);
  while (n < 0 && errno == EINTR);
  // A short or failed read gives 0, which no signal uses. That includes EAGAIN on this
  // non-blocking descriptor when nothing is pending.
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

const char* signal_name(int sig) {
  const char* name = sigabbrev_np(sig);
  return name ? name : "?";
}

}  // namespace supervisor
