#include "forms/VoxForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QShowEvent>

// First cut: key preview and the show/close hooks. Saving and restoring the
// window state is added with the settings store.

TVoxForm::TVoxForm(QWidget* parent) : QMainWindow(parent)
{
    // Key preview: the form sees every key pressed in any of its controls first.
    qApp->installEventFilter(this);
}

TVoxForm::~TVoxForm() = default;

void TVoxForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TVoxForm::closeEvent(QCloseEvent* event)
{
    bool accept = true;
    FormClose(accept);
    if (accept)
        event->accept();
    else
        event->ignore();
}

bool TVoxForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && (w == this || isAncestorOf(w))) {
            auto* ke = static_cast<QKeyEvent*>(event);
            if (!ke->isAutoRepeat() || true)
                FormKeyDown(ke->key(), ke->modifiers());
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
