// Qt implementations of the client configuration program's environment.
#include "qt_env.h"

#include <ctime>
#include <vector>

#include "mountcfg/regval.h"

// The cast keeps only the low 32 bits of the seconds count, so the value wraps to zero once time
// passes 2^32 seconds.
uint32_t SystemClock::now() { return static_cast<uint32_t>(::time(nullptr)); }

QtRefreshTimer::QtRefreshTimer(QObject* parent) : ClntTimer(parent) {
  // The inner QTimer's timeout is re-emitted as the ClntTimer interface's own timeout signal, so
  // users connect to the interface and never see the QTimer.
  connect(&timer_, &QTimer::timeout, this, &ClntTimer::timeout);
}

void QtRefreshTimer::start(int period_ms) { timer_.start(period_ms); }
void QtRefreshTimer::stop() { timer_.stop(); }
bool QtRefreshTimer::active() const { return timer_.isActive(); }

const char* const RegistryStateStore::kKey = "Orvell\\Halcyra\\ClientCfg";

int RegistryStateStore::read_string(const char* value, std::string* out, size_t max_size) {
  // The buffer is one byte longer than max_size and starts zero-filled; for max_size 4 it holds 5
  // bytes.
  std::vector<char> buffer(max_size + 1, '\0');
  int rc = RegReadString(REGROOT_HKCU, kKey, value, DWORD(buffer.size()), buffer.data());
  if (rc != 0) return rc;
  // Forcing the last byte to zero keeps the copy into out within max_size characters even when the
  // stored string filled the buffer.
  buffer[max_size] = '\0';
  *out = buffer.data();
  return 0;
}

int RegistryStateStore::write_string(const char* value, const std::string& text) {
  return RegWriteString(REGROOT_HKCU, kKey, value, text.c_str());
}

int RegistryStateStore::read_binary(const char* value, void* data, size_t size) {
  DWORD got = 0;
  DWORD type = 0;
  int rc = RegReadValue(REGROOT_HKCU, kKey, value, &type, DWORD(size), data, &got);
  if (rc != 0) return rc;
  // A read that succeeds with any other byte count than size counts as invalid data, so callers
  // get either a full value or an error.
  return got == size ? 0 : ERROR_INVALID_DATA;
}

int RegistryStateStore::write_binary(const char* value, const void* data, size_t size) {
  return RegWriteBinary(REGROOT_HKCU, kKey, value, DWORD(size), data);
}

ClntCfgEnv ClntProgram::env() {
  // The environment holds pointers into this object, so it is usable only while this ClntProgram
  // lives.
  return ClntCfgEnv{&prompter, &dialogs, &help, &clock, &timer, &state, &system};
}
