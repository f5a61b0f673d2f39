#pragma once
// TZandor: the shell folder component of a window. It stands at one place in
// the shell namespace (a current folder and a current object or a list of
// selected names) and is what the shell context menu is built from. The
// position, the filter and the enumeration live in TZandorCore; this class
// adds what needs the window layer: its owner, whose window owns anything the
// shell shows once the component is loaded.
#include "shell/DesktopLauncher.h"
#include "shell/ZandorCore.h"
#include "shell/qt/ShellContextMenu.h"

#include <QObject>
#include <QPoint>
#include <QMenu>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

class QAction;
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
    // object) at a screen point, with copies of menu's items merged in (none:
    // only the shell's entries). Shell entries are numbered 1 to 255, the
    // application's copies 256 and up (MenuCommandIds()). A chosen copy is
    // clicked with itself as sender; a chosen shell entry is carried out and
    // its verb lands in verb (empty when nothing ran, when it failed, or for
    // a delete whose first object still exists). MultiObjects is empty
    // afterwards whatever happened; EZandorError from the selection passes
    // through to the caller.
    void ShowContextMenu(const QPoint& point, QMenu* menu, std::string& verb);
    // The shell's handler for the selection (MultiObjects, else the current
    // object); null when a name does not parse or has no path (the thread's
    // last shell error then says why). Empties MultiObjects.
    [[nodiscard]] std::unique_ptr<TShellContextMenu> GetSelectionUIObject();

    // Asked with the verb before a chosen shell entry runs; clearing execute
    // stops it (OnContextMenuSelect).
    std::function<void(const std::string& command, bool& execute)> OnContextMenuSelect;
    // Shows the menu and answers the chosen item (null: dismissed); a test
    // replaces it to make the choice itself.
    std::function<QAction*(QMenu* menu, const QPoint& point)> TrackPopupMenu;
    // The questions and messages of the shell's entries.
    TShellPrompts Prompts;
    // What opens and starts programs for the shell's entries.
    std::shared_ptr<DesktopLauncher> Launcher;

    // The menu on screen while ShowContextMenu runs, else null.
    [[nodiscard]] QMenu* MenuOnScreen() const noexcept { return menuOnScreen_; }

Q_SIGNALS:
    // The user chose "rename" in the context menu and the component leaves
    // the renaming to its owner.
    void Rename(densora::shell::TZandor* sender);

protected:
    [[nodiscard]] std::string ClassName() const override { return "TZandor"; }
    // The hint of a highlighted entry, handed to the owner's window as a
    // status tip (empty clears it).
    void MenuSelect(QAction* action);
    [[nodiscard]] WindowHandle OwnerControlWindow() const override;
    [[nodiscard]] WindowHandle ApplicationWindow() const override;

private:
    [[nodiscard]] bool RenameConnected() const;

    TShellContextMenu* contextMenu_ = nullptr;
    QPointer<QMenu> menuOnScreen_;
};

// The window of the application's main window (a QMainWindow, the shown one
// first); 0 without an application object or a main window. Qt has no
// separate application window, so that fallback is 0 as well.
[[nodiscard]] WindowHandle GetMainWindowHandle();
// The handle the shell components pass around for a window, and back.
[[nodiscard]] WindowHandle HandleOfWindow(QWidget* widget);
[[nodiscard]] QWidget* WindowOfHandle(WindowHandle handle);

} // namespace densora::shell
