// Qt implementations of the shared window-program interfaces.
#include "programs/qtcommon/qt_env.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace xrqt {
namespace {

struct ButtonAnswer {
  QMessageBox::StandardButton button;
  int answer;
};

// The buttons of an MB_* button type, in the order Windows shows them.
std::vector<ButtonAnswer> buttons_of(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
      return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY},
              {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO},
              {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL:
      return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default:
      return {{QMessageBox::Ok, IDOK}};
  }
}

// Keeps the lines of a box's text as they were given. A QMessageBox wraps a
// text wider than about half the screen, which breaks again the lines that
// the messages lay out with their own line ends. A spacer under the text, as
// wide as its longest line, makes the box that wide; a line wider than the
// screen leaves the spacer at the screen's width, and the box wraps it.
void keep_text_lines(QMessageBox* box) {
  auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!label || !grid) return;
  int index = grid->indexOf(label);
  if (index < 0) return;
  int row = 0, column = 0, rows = 0, columns = 0;
  grid->getItemPosition(index, &row, &column, &rows, &columns);
  QFontMetrics metrics(label->font());
  int widest = 0;
  for (const QString& line : box->text().split(QLatin1Char('\n')))
    widest = std::max(widest, metrics.horizontalAdvance(line));
  // Room for the label's margins and the text layout's rounding.
  const QMargins margins = label->contentsMargins();
  widest += margins.left() + margins.right() + 2 * label->margin() + 4;
  if (QScreen* screen = box->screen()) {
    const int room = screen->availableGeometry().width() - 160;
    widest = std::min(widest, std::max(room, 0));
  }
  grid->addItem(new QSpacerItem(widest, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                grid->rowCount(), column, 1, columns);
}

QMessageBox::Icon icon_of(unsigned type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

int QtPrompter::show(QWidget* owner, const QString& caption, const QString& text, unsigned type) {
  QMessageBox box(owner);
  box.setWindowTitle(caption);
  box.setText(text);
  box.setIcon(icon_of(type));
  if (type & MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  std::vector<ButtonAnswer> buttons = buttons_of(type);
  QMessageBox::StandardButtons set;
  for (const ButtonAnswer& b : buttons) set |= b.button;
  box.setStandardButtons(set);
  size_t def = (type & MB_DEFMASK) >> 8;
  if (def < buttons.size()) box.setDefaultButton(buttons[def].button);
  keep_text_lines(&box);
  if (on_shown) QTimer::singleShot(0, &box, [this, &box] { on_shown(&box); });
  int clicked = box.exec();
  for (const ButtonAnswer& b : buttons)
    if (clicked == b.button) return b.answer;
  // Closed without a button: Cancel's answer, unless OK is the only button.
  return buttons.size() == 1 ? buttons[0].answer : IDCANCEL;
}

int QtChildDialogs::run(QDialog* dialog) { return dialog->exec(); }

int DesktopHelpOpener::open(const std::string& system_path) {
  std::string host;
  if (!winsim::host_path(system_path, &host) || host.empty()) return HELP_PATH_NOT_FOUND;
  // The path stays the bytes it is, as every other file path of the system:
  // a root whose name is not UTF-8 is no less a folder.
  if (host[0] != '/') {
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here)) return HELP_PATH_NOT_FOUND;
    host = std::string(here) + "/" + host;
  }
  const size_t slash = host.find_last_of('/');
  const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return HELP_PATH_NOT_FOUND;
  if (::stat(host.c_str(), &st) != 0) return HELP_FILE_NOT_FOUND;
  const QUrl url = QUrl::fromEncoded(
      "file://" + QByteArray::fromStdString(host).toPercentEncoding("/"), QUrl::StrictMode);
  if (!(launch ? launch(url) : QDesktopServices::openUrl(url))) return HELP_NO_ASSOCIATION;
  return HELP_OPENED;
}

}  // namespace xrqt
