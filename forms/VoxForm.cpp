#include "forms/VoxForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QShowEvent>

#include <cstdio>

namespace {

TApplicationErrorHandler& ErrorHandler()
{
    static TApplicationErrorHandler handler;
    return handler;
}

// Always true here; see the class comment.
constexpr bool RepaintsOnAlt = true;

} // namespace

void SetApplicationErrorHandler(TApplicationErrorHandler handler)
{
    ErrorHandler() = std::move(handler);
}

void HandleApplicationError(const std::exception& error)
{
    const QString message = QString::fromUtf8(error.what());
    if (ErrorHandler()) {
        ErrorHandler()(message);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(message));
}

TVoxForm::TVoxForm(QWidget* parent) : QMainWindow(parent)
{
    qApp->installEventFilter(this);
}

TVoxForm::~TVoxForm() = default;

void TVoxForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system (a window coming
    // back from the task bar); the form is shown only by the program.
    if (event->spontaneous())
        return;
    try {
        if (borderStyle_ != bsDialog)
            RestoreFormState(this, borderStyle_, CompanyKey);
        FormShow();
    } catch (const std::exception& e) {
        HandleApplicationError(e);
    }
}

void TVoxForm::closeEvent(QCloseEvent* event)
{
    // Saved before FormClose decides, so a cancelled close has saved too. A
    // settings file that cannot be written must not keep the window from
    // closing: the error is reported and the close goes on.
    if (borderStyle_ != bsDialog) {
        try {
            SaveFormState(this, borderStyle_, CompanyKey);
        } catch (const std::exception& e) {
            HandleApplicationError(e);
        }
    }
    bool accept = true;
    try {
        FormClose(accept);
    } catch (const std::exception& e) {
        HandleApplicationError(e);
    }
    if (accept)
        event->accept();
    else
        event->ignore();
}

bool TVoxForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyRelease) {
        keyEvent_ = nullptr;
        keyTarget_ = nullptr;
    } else if (event->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w != nullptr && w->window() == this) {
            // A key that a control did not take is offered to its parent
            // next, as the same event: that is still the one key press.
            const bool passedOn = event == keyEvent_ && keyTarget_ && keyTarget_->parentWidget() == w;
            keyEvent_ = event;
            keyTarget_ = w;
            if (!passedOn) {
                auto* ke = static_cast<QKeyEvent*>(event);
                KeyDown(ke->key(), ke->modifiers());
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TVoxForm::KeyDown(int key, Qt::KeyboardModifiers modifiers)
{
    if (RepaintsOnAlt && ((modifiers & Qt::AltModifier) || key == Qt::Key_Alt))
        InvalidateControls(this);
    try {
        FormKeyDown(key, modifiers);
    } catch (const std::exception& e) {
        HandleApplicationError(e);
    }
}
