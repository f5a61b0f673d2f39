#pragma once
// TZandor: the shell folder component of a window. It stands at one place in
// the shell namespace (a current folder and a current object or a list of
// selected names) and is what the shell context menu is built from. The
// position, the filter and the enumeration live in TZandorCore; this class
// adds what needs the window layer: its owner, whose window owns anything the
// shell shows once the component is loaded.
#include "shell/ZandorCore.h"

#include <QObject>
#include <QPoint>

class QMenu;
class QWidget;

namespace densora::shell {

class TZandor : public QObject, public TZandorCore {
    Q_OBJECT
public:
    // owner: the component's owner; when it is a widget, its window owns the
    // shell's dialogs after Loaded().
    explicit TZandor(QObject* owner = nullptr);
    ~TZandor() override;

    // The shell context menu of the selection (MultiObjects, or the current
    // object) with the application's menu merged in arrives here, together
    // with GetSelectionUIObject and the events below: ShowContextMenu(point,
    // menu, verb) fills a menu whose shell entries take the command
    // identifiers 1 to 255 (held back by the start-up, see
    // MenuCommandIds()), the application's items 256 and up.

Q_SIGNALS:
    // The user chose "rename" in the context menu and the component leaves
    // the renaming to its owner.
    void Rename(densora::shell::TZandor* sender);

protected:
    [[nodiscard]] std::string ClassName() const override { return "TZandor"; }
    [[nodiscard]] WindowHandle OwnerControlWindow() const override;
    [[nodiscard]] WindowHandle ApplicationWindow() const override;
};

// The window of the application's main window (a QMainWindow, the shown one
// first); 0 without an application object or a main window. Qt has no
// separate application window, so that fallback is 0 as well.
[[nodiscard]] WindowHandle GetMainWindowHandle();
// The handle the shell components pass around for a window, and back.
[[nodiscard]] WindowHandle HandleOfWindow(QWidget* widget);
[[nodiscard]] QWidget* WindowOfHandle(WindowHandle handle);

} // namespace densora::shell
