#include "shell/qt/MenuItems.h"

#include "shell/MenuCommandIds.h"

#include <QMenu>

namespace densora::shell {

namespace {

TMenuItemExtra* ExtraOf(const QAction* item)
{
    return item ? item->findChild<TMenuItemExtra*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

TMenuItemExtra* EnsureExtra(QAction* item)
{
    TMenuItemExtra* extra = ExtraOf(item);
    return extra ? extra : new TMenuItemExtra(item);
}

} // namespace

TMenuItemExtra::TMenuItemExtra(QAction* item) : QObject(item) {}

TMenuItemExtra::~TMenuItemExtra()
{
    if (fromPool)
        MenuCommandIds().Release(command);
}

void SetOnClick(QAction* item, TMenuClick handler)
{
    TMenuItemExtra* extra = EnsureExtra(item);
    QObject::disconnect(extra->clickConnection);
    extra->onClick = std::move(handler);
    if (extra->onClick)
        extra->clickConnection = QObject::connect(item, &QAction::triggered, extra, [item, extra] {
            // A copy of the handler: the handler may replace itself.
            const TMenuClick current = extra->onClick;
            current(item);
        });
}

const TMenuClick* OnClick(const QAction* item)
{
    const TMenuItemExtra* extra = ExtraOf(item);
    return extra && extra->onClick ? &extra->onClick : nullptr;
}

int MenuItemCommand(QAction* item)
{
    TMenuItemExtra* extra = EnsureExtra(item);
    if (extra->command < 0) {
        extra->command = MenuCommandIds().Acquire();
        extra->fromPool = true;
    }
    return extra->command;
}

int NumberOfMenuItem(const QAction* item)
{
    const TMenuItemExtra* extra = ExtraOf(item);
    return extra ? extra->command : -1;
}

void SetShellCommand(QAction* item, int command)
{
    TMenuItemExtra* extra = EnsureExtra(item);
    // A pool number must go back before it is overwritten, since the destructor could no longer
    // release it. Clearing fromPool then keeps the destructor from releasing the shell's number.
    if (extra->fromPool)
        MenuCommandIds().Release(extra->command);
    extra->fromPool = false;
    extra->command = command;
}

QAction* CloneMenuItem(const QAction* item)
{
    auto* clone = new QAction(nullptr);
    clone->setSeparator(item->isSeparator());
    clone->setText(item->text());
    clone->setShortcuts(item->shortcuts());
    clone->setCheckable(item->isCheckable());
    clone->setChecked(item->isChecked());
    clone->setEnabled(item->isEnabled());
    clone->setVisible(item->isVisible());
    clone->setObjectName(item->objectName());
    clone->setIcon(item->icon());
    clone->setIconVisibleInMenu(item->isIconVisibleInMenu());
    clone->setData(item->data());
    clone->setToolTip(item->toolTip());
    clone->setStatusTip(item->statusTip());
    clone->setWhatsThis(item->whatsThis());
    clone->setFont(item->font());
    // Numbered now, as every new item is.
    TMenuItemExtra* extra = EnsureExtra(clone);
    extra->command = MenuCommandIds().Acquire();
    extra->fromPool = true;
    // Carried, not connected: the copy is clicked by the dispatch only.
    if (const TMenuClick* handler = OnClick(item))
        extra->onClick = *handler;
    extra->source = const_cast<QAction*>(item);
    extra->isCopy = true;
    return clone;
}

void CopyMenuItems(const QMenu* source, QMenu* destination)
{
    for (QAction* item : source->actions()) {
        QAction* clone = CloneMenuItem(item);
        // The destination menu owns the copies it shows.
        clone->setParent(destination);
        if (const QMenu* sub = item->menu()) {
            auto* subCopy = new QMenu(destination);
            subCopy->setTitle(sub->title());
            CopyMenuItems(sub, subCopy);
            clone->setMenu(subCopy);
        }
        destination->addAction(clone);
    }
}

namespace {

void Click(QAction* item, const TMenuItemExtra& extra)
{
    if (!item->isEnabled())
        return;
    if (extra.onClick) {
        // A copy of the handler: the handler may replace itself or free the menu.
        const TMenuClick handler = extra.onClick;
        handler(item);
    } else if (extra.isCopy) {
        // Whatever the original's triggered is connected to runs, once.
        if (extra.source)
            extra.source->trigger();
    } else {
        item->trigger();
    }
}

} // namespace

int DispatchMenuCommand(const QMenu* menu, int command)
{
    int result = command;
    const QList<QAction*> items = menu->actions();
    for (qsizetype i = 0; i < items.size() && result != 0; ++i) {
        QAction* item = items[i];
        if (const QMenu* sub = item->menu())
            result = DispatchMenuCommand(sub, result);
        const TMenuItemExtra* extra = ExtraOf(item);
        // Only application items: the shell's entries are carried out by their handler.
        if (result != 0 && extra && extra->fromPool && extra->command == command) {
            result = 0;
            Click(item, *extra);
        }
    }
    return result;
}

} // namespace densora::shell
