// The library defaults of ClntSystem and the help page; see clntcfg_env.h.
#include "clntcfg_env.h"

#include <typeinfo>

#include "common/startup/root.h"
#include "mountcfg/errbox.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "mountcfg/services.h"
#include "programs/qtcommon/help_page.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

// Each ClntSystem method passes straight through to its library call; status_batch below compares
// the dynamic type so that a derived class's own status_query is the one used.
int ClntSystem::unmount(const char* fsname) { return FsUnmount(fsname); }

int ClntSystem::mount_by_name(const char* fsname, char* text, int size) {
  return FsMountByName(fsname, text, size);
}

int ClntSystem::status_query(const char* fsname, FsStatus** out) {
  return FsStatusQuery(fsname, out);
}

namespace {

// The library batch is built once over the given names, at construction, and every query is
// answered by that batch.
class LibraryStatusBatch : public ClntStatusBatch {
 public:
  explicit LibraryStatusBatch(const std::vector<std::string>& names) : batch_(names) {}
  int query(const char* fsname, FsStatus** out) override { return batch_.query(fsname, out); }

 private:
  FsStatusBatch batch_;
};

// Every query goes through the system's virtual status_query. The raw pointer means the ClntSystem
// must outlive the batch.
class PerNameStatusBatch : public ClntStatusBatch {
 public:
  explicit PerNameStatusBatch(ClntSystem* system) : system_(system) {}
  int query(const char* fsname, FsStatus** out) override {
    return system_->status_query(fsname, out);
  }

 private:
  ClntSystem* system_;
};

}  // namespace

// Only an object whose dynamic type is exactly ClntSystem gets the library batch. Any subclass
// gets the per-name batch, whether or not it overrides status_query.
std::unique_ptr<ClntStatusBatch> ClntSystem::status_batch(const std::vector<std::string>& names) {
  // A derived class may answer status_query its own way.
  if (typeid(*this) != typeid(ClntSystem)) return per_name_status_batch();
  return library_status_batch(names);
}

std::unique_ptr<ClntStatusBatch> ClntSystem::library_status_batch(
    const std::vector<std::string>& names) {
  return std::make_unique<LibraryStatusBatch>(names);
}

std::unique_ptr<ClntStatusBatch> ClntSystem::per_name_status_batch() {
  return std::make_unique<PerNameStatusBatch>(this);
}

int ClntSystem::load_configured(VolList** out) { return VolListLoadConfigured(out); }

int ClntSystem::fstab_replace(const MntArgs* expected, MntArgs* record, const uint64_t* mask) {
  return FstabReplaceMntArgs(expected, record, mask);
}

int ClntSystem::fstab_delete(const MntArgs* expected) { return FstabDeleteUnchanged(expected); }

// The library's reboot flag is read into a local and dropped; only the return code and the text
// reach the caller.
int ClntSystem::services_stop(int flags, char* text, int size) {
  int reboot = 0;
  return HyfsWinSvcStopAll(&reboot, flags, text, size);
}

int ClntSystem::services_start(char* text, int size) {
  int reboot = 0;
  return HyfsWinSvcStartAll(&reboot, text, size);
}

// The name is taken in the local 8-bit encoding, while the when and outcome phrases are taken as
// Latin-1.
void clntcfg_report_changed(const ClntCfgEnv& env, QWidget* owner, const char* fsname,
                            const char* when, const char* outcome) {
  env.prompter->show(owner, QString::fromLatin1(kClntCaption),
                     QStringLiteral("The mount configuration of '%1' was changed by another "
                                    "program %2.\n\n%3")
                         .arg(QString::fromLocal8Bit(fsname), QString::fromLatin1(when),
                              QString::fromLatin1(outcome)),
                     MB_OK | MB_ICONSTOP);
}

std::string clntcfg_help_path() {
  std::string root = get_install_root();
  // A separator is added only when the root lacks one. "C:\X" gives
  // "C:\X\help\CliCfgMainPage.htm", "C:\X\" gets no extra backslash, and an empty root gives
  // "\help\CliCfgMainPage.htm".
  bool separated = !root.empty() && (root.back() == '\\' || root.back() == '/');
  return root + (separated ? "" : "\\") + "help\\CliCfgMainPage.htm";
}

void clntcfg_open_help(const ClntCfgEnv& env, QWidget* owner) {
  std::string path = clntcfg_help_path();
  // A missing help object counts as code 2, so it shows the same "not installed" box as a missing
  // file.
  int code = env.help ? env.help->open(path) : 2;
  if (code == 2 || code == 3) {
    env.prompter->show(owner, QStringLiteral("Client Configuration Help"),
                       QStringLiteral("Help files have not been installed\n\nError: Not Found.\n"),
                       MB_OK | MB_ICONINFORMATION);
  } else if (code == xrqt::HELP_NO_ASSOCIATION) {
    // The shell's code would read as a device failure: say what happened.
    ReportError(ERRBOX_STOP, 0, "Error launching help file '%s'\n\n%s",
                winsim::backslashed(path).c_str(), xrqt::help_no_viewer_text(path).c_str());
  } else if (code <= 32) {
    // Any other code up to 32 is reported with that code; codes above 32 count as success and show
    // nothing.
    ReportError(ERRBOX_STOP, code, "Error launching help file '%s'",
                winsim::backslashed(path).c_str());
  }
}
