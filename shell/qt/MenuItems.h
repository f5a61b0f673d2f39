#pragma once
// Menu items as the shell context menu merges them: every item carries a
// command identifier (application items 256 and up from the process's pool,
// shell entries 1 to 255 given by their handler) and, for application items,
// a click handler that receives the item that was clicked, so that a copy of
// an item tells its handler its own Tag (the action's data).
//
// A copy in a merged menu is clicked in one place only, DispatchMenuCommand,
// as the shell's menu answers the chosen identifier instead of firing it: the
// menu on screen may fire the copy's triggered as well, and a handler run
// from both would run its command twice.
#include <QAction>
#include <QObject>
#include <QPointer>

#include <functional>

class QMenu;

namespace densora::shell {

using TMenuClick = std::function<void(QAction* sender)>;

// Runs handler with the item whenever the item is triggered; replaces any
// handler set before. A copy made afterwards carries the handler (it then
// runs with the copy as sender, from DispatchMenuCommand alone).
void SetOnClick(QAction* item, TMenuClick handler);
// The item's click handler; null when it has none.
[[nodiscard]] const TMenuClick* OnClick(const QAction* item);

// The item's command identifier. An application item takes the lowest free
// one (256 or higher) on first request and gives it back when it goes.
[[nodiscard]] int MenuItemCommand(QAction* item);
// The number the item has, -1 when it has none yet (nothing is taken).
[[nodiscard]] int NumberOfMenuItem(const QAction* item);
// Numbers a shell entry (1 to 255); such numbers never come from the pool.
void SetShellCommand(QAction* item, int command);

// A new item without owner carrying the source's caption, shortcut, click
// handler, check state, enabled and visible state, name, picture, Tag and
// hints; no sub-items. A hidden item therefore stays hidden in a copy. The
// copy's own triggered runs nothing; it is clicked through
// DispatchMenuCommand, and a source without a click handler (one that only
// has its triggered connected) is then triggered itself.
[[nodiscard]] QAction* CloneMenuItem(const QAction* item);
// Appends a clone of each of source's items to destination, sub-menus
// copied likewise (their menus owned by destination).
void CopyMenuItems(const QMenu* source, QMenu* destination);
// Looks for the item numbered command (sub-menus first, in order) and clicks
// it once. 0 when an item was clicked, command otherwise; since 0 is never an
// item's number, a dismissed menu clicks nothing. A disabled item is found
// (0) but not clicked.
[[nodiscard]] int DispatchMenuCommand(const QMenu* menu, int command);

// What an item carries beside the action itself.
class TMenuItemExtra final : public QObject {
    Q_OBJECT
public:
    explicit TMenuItemExtra(QAction* item);
    ~TMenuItemExtra() override;

    int command = -1;
    bool fromPool = false;
    TMenuClick onClick;
    QMetaObject::Connection clickConnection;
    // The item a copy was made from; null for an original.
    QPointer<QAction> source;
    bool isCopy = false;
};

} // namespace densora::shell
