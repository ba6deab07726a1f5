// The application object's start.
#include "fsmlistapp.h"

#include <QCoreApplication>

#include "fsmlistdlg.h"
#include "winsim/msgbox.h"

bool CXrNtFsmListApp::InitInstance() {
  if (hooks_.sockets_start && !hooks_.sockets_start()) {
    // The class library's own box: the application's name as caption, the
    // exclamation icon it gives a box without one.
    if (env_.prompter)
      env_.prompter->show(nullptr, QString::fromLatin1(XRNTFSMLIST_PROGRAM),
                          QStringLiteral("Windows sockets initialization failed."),
                          MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  // The class library's registry key.
  QCoreApplication::setOrganizationName(QStringLiteral("Orvell"));
  if (hooks_.library_start) hooks_.library_start(XRNTFSMLIST_PROGRAM);

  CXrNtFsmListDlg dialog(env_);
  if (env_.dialogs)
    env_.dialogs->run(&dialog);
  else
    dialog.exec();
  return false;
}
