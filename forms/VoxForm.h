#pragma once
// TVoxForm: base of the program's own top-level windows. Each time the window
// is shown it gets its placement and control values back from the registry
// before FormShow (its OnShow) runs; each time it is asked to close they are
// saved before FormClose (its OnClose) runs, even when FormClose then keeps
// the window open. What is kept depends on BorderStyle (see FormState.h):
// bsDialog nothing, bsSizeable and bsSizeToolWin values and placement, the
// other styles values only. BorderStyle decides only that; the window's
// frame is set up by the derived window.
//
// Key preview: every key pressed in any control of the window reaches
// FormKeyDown first; the key then goes on to the control as usual. Alt (alone
// or with another key) first schedules a repaint of every control. The
// original did that only from a system major version 6 on; a kernel's version
// number says nothing about that, so on Linux the test always holds.
#include "forms/FormState.h"

#include <QMainWindow>
#include <QPointer>

#include <exception>
#include <functional>

// The application's handler for errors that reach the event loop, such as a
// registry error while a window is shown. By default the message goes to
// stderr, after the application's name; a program may show it instead.
using TApplicationErrorHandler = std::function<void(const QString& message)>;
void SetApplicationErrorHandler(TApplicationErrorHandler handler);
void HandleApplicationError(const std::exception& error);

class TVoxForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TVoxForm(QWidget* parent = nullptr);
    ~TVoxForm() override;

    [[nodiscard]] TFormBorderStyle BorderStyle() const noexcept { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle style) { borderStyle_ = style; }

    static constexpr const char* CompanyKey = "Vox Software";

protected:
    // The derived window's OnShow, OnClose and OnKeyDown. FormClose may set
    // accept to false to keep the window open; the state is saved all the same.
    virtual void FormShow() {}
    virtual void FormClose(bool& accept) { (void)accept; }
    virtual void FormKeyDown(int key, Qt::KeyboardModifiers modifiers)
    {
        (void)key;
        (void)modifiers;
    }

    // A registry error while restoring ends the show handling there:
    // FormShow does not run for that showing and the error goes to the
    // application's handler. A registry error while saving goes to the
    // handler too, and the close then takes its course.
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void KeyDown(int key, Qt::KeyboardModifiers modifiers);

    TFormBorderStyle borderStyle_ = bsSizeable;
    // The key press being delivered and the widget that last saw it, so that
    // a key passed on from a control to its parents is previewed once.
    const QEvent* keyEvent_ = nullptr;
    QPointer<QWidget> keyTarget_;
};
