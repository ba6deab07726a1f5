// The About box: the program icon, the version text (control 102) and OK.
#include "aboutdlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "resource.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  // Each widget is named after its resource number ("dlg" for the dialog, "c" for controls), so it
  // can be found by that number with findChild.
  setObjectName(QStringLiteral("dlg%1").arg(IDD_ABOUTBOX));
  setWindowTitle(QStringLiteral("About FSM List Editor"));
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("c%1").arg(IDR_MAINFRAME));
  icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
  auto* version = new QLabel(QString::fromLatin1(XRNTFSMLIST_VERSION), this);
  version->setObjectName(QStringLiteral("c%1").arg(IDC_VERSION));
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("c1"));
  // As the default button, OK takes Enter, which closes the box through accept.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  // The stretch factor gives the version label all spare width, so the icon and OK keep their
  // natural sizes.
  row->addWidget(version, 1);
  row->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
}

CAboutDlg::~CAboutDlg() = default;
