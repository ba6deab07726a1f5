// Object names of the console's widgets: controls "c<id>", commands
// "cmd<id>", dialogs and pages "dlg<id>" — the system's identifiers, so tests
// and the code find a control by the number the dialog resource gave it.
#pragma once

#include <QString>
#include <QWidget>

inline QString control_name(int id) { return QStringLiteral("c%1").arg(id); }
inline QString command_name(int id) { return QStringLiteral("cmd%1").arg(id); }
inline QString dialog_name(int id) { return QStringLiteral("dlg%1").arg(id); }

// Creates a control of type T under parent with the control name of id.
template <class T, class... Args>
T* make_control(QWidget* parent, int id, Args&&... args) {
  T* w = new T(std::forward<Args>(args)..., parent);
  w->setObjectName(control_name(id));
  return w;
}

// The control of that id under root (searching all descendants), or null.
template <class T>
T* find_control(const QWidget* root, int id) {
  return root->findChild<T*>(control_name(id));
}
