// The application object's start; see clntapp.h.
#include "clntapp.h"

#include <QCoreApplication>

#include "common/startup/libinit.h"
#include "common/startup/root.h"
#include "drvlistdlg.h"
#include "mountcfg/fileutil.h"
#include "winsim/msgbox.h"

ClntAppHooks clntapp_default_hooks() {
  ClntAppHooks hooks;
  hooks.file_exists = [](const std::string& path) {
    FileInfo info{};
    return FileStat(path.c_str(), &info) == 0 && info.kind == FILE_KIND_FILE;
  };
  hooks.library_start = [](const char* name) { return libutil_init(name); };
  hooks.privileged = [] { return lib_settings.privileged != 0; };
  // Sockets need no start on Linux.
  hooks.sockets_start = [] { return true; };
  return hooks;
}

CXrNtClntApp::CXrNtClntApp(const ClntCfgEnv& env, const ClntAppHooks& hooks)
    : env_(env), hooks_(hooks) {
  // The brand strings, before anything can show them: the first scan's
  // message about stopped services names the product.
  brand_load();
  // The file the common library's full start loads, so a standard
  // installation passes.
  std::string syslog = syslog_library_file(get_install_root());
  if (!hooks_.file_exists || !hooks_.file_exists(syslog)) {
    env_.prompter->show(nullptr, QString::fromLatin1(kClntCaption),
                        QStringLiteral("Cannot determine installation location.\n\nPlease verify "
                                       "installation."),
                        MB_OK | MB_ICONERROR | MB_TOPMOST);
    exit_code_ = -1;
    return;
  }
  if (hooks_.library_start) hooks_.library_start(XRNTCLNT2_PROGRAM);
  if (!hooks_.privileged || !hooks_.privileged()) {
    env_.prompter->show(nullptr, QString::fromLatin1(kClntCaption),
                        QStringLiteral("You have insufficient administrative privileges to run "
                                       "this program!"),
                        MB_OK | MB_ICONERROR);
    exit_code_ = -1;
  }
}

bool CXrNtClntApp::InitInstance() {
  if (exit_code_ != 0) return false;
  if (hooks_.sockets_start && !hooks_.sockets_start()) {
    env_.prompter->show(nullptr, QString::fromLatin1(XRNTCLNT2_PROGRAM),
                        QStringLiteral("Windows sockets initialization failed."),
                        MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  // The class library's registry key.
  QCoreApplication::setOrganizationName(QStringLiteral("Halcyra"));
  CDrvListDlg dialog(env_);
  env_.dialogs->run(&dialog);
  return false;
}
