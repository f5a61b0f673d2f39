#include "shell/qt/Zandor.h"

#include "shell/Namespace.h"
#include "shell/qt/MenuItems.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMetaMethod>
#include <QStatusTipEvent>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace densora::shell {

namespace {

// The highest identifier a shell entry may take; the application's items
// start above it.
constexpr int kLastShellCommand = 255;

std::string UpperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    return UpperAscii(a) == UpperAscii(b);
}

// The command identifier of the item the menu returned, 0 for none.
int CommandOfChoice(QAction* chosen)
{
    if (!chosen || chosen->isSeparator() || chosen->menu())
        return 0;
    return std::max(NumberOfMenuItem(chosen), 0);
}

void ConnectHovered(QMenu* menu, const std::function<void(QAction*)>& handler)
{
    QObject::connect(menu, &QMenu::hovered, menu, handler);
    for (QAction* action : menu->actions())
        if (QMenu* sub = action->menu())
            ConnectHovered(sub, handler);
}

// The long part of a hint: the status tip where one is set, else the tool tip
// after its first "|" (or all of it).
QString LongHint(const QAction* action)
{
    if (!action->statusTip().isEmpty())
        return action->statusTip();
    const QString hint = action->toolTip();
    const qsizetype bar = hint.indexOf(QLatin1Char('|'));
    return bar >= 0 ? hint.mid(bar + 1) : hint;
}

} // namespace

TZandor::TZandor(QObject* owner) : QObject(owner), Prompts(TShellPrompts::Default()), Launcher(MakeDesktopLauncher())
{
    TrackPopupMenu = [](QMenu* menu, const QPoint& point) { return menu->exec(point); };
}

bool TZandor::RenameConnected() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&TZandor::Rename));
}

std::unique_ptr<TShellContextMenu> TZandor::GetSelectionUIObject()
{
    // MultiObjects is emptied whatever happens below, errors included.
    struct ClearNames {
        TFileNames& names;
        ~ClearNames() { names.clear(); }
    } clear{MultiObjects()};
    const TFileNames names = MultiObjects();

    std::vector<UniqueIdList> lists;
    bool missing = false;
    auto parseHere = [this](const std::string& name) { return GetIDListFromPath(FolderShellFolder().get(), name); };
    // A name that does not parse is looked for by ObjectName (which may
    // climb to another folder for a path); its object is then used.
    auto throughObjectName = [this](const std::string& name) {
        SetObjectName(name);
        return GetObjectIDList();
    };

    if (names.size() >= 2) {
        UniqueIdList setAside = GetObjectIDList();
        SetObjectIDList(nullptr);
        try {
            for (const std::string& name : names) {
                // Names of this system have no drive part, so every name is
                // parsed in the current folder.
                UniqueIdList list = parseHere(name);
                if (!list)
                    list = throughObjectName(name);
                if (!list)
                    missing = true;
                lists.push_back(std::move(list));
            }
        } catch (...) {
            SetObjectIDList(setAside.get());
            throw;
        }
        SetObjectIDList(setAside.get());
    } else if (names.size() == 1) {
        const std::string& name = names.front();
        UniqueIdList list = name.find(kPathDelimiter) == std::string::npos ? parseHere(name) : throughObjectName(name);
        missing = !list;
        lists.push_back(std::move(list));
    } else {
        UniqueIdList list = GetObjectIDList();
        missing = !list;
        lists.push_back(std::move(list));
    }
    if (missing) {
        SetLastShellError(ENOENT);
        return nullptr;
    }

    // The handler works on paths: every selected object must have one.
    std::vector<std::string> paths;
    for (const UniqueIdList& list : lists) {
        const UniqueIdList absolute(CombineIDLists(FolderIDList(), list.get()));
        std::string path;
        const ShellResult rc = PathOfIDList(absolute.get(), path);
        if (rc != kShellOk || path.empty()) {
            SetLastShellError(rc != kShellOk ? rc : ENOENT);
            return nullptr;
        }
        paths.push_back(std::move(path));
    }
    return std::make_unique<TShellContextMenu>(std::move(paths), WindowOfHandle(GetOwnerWindow()), Launcher, Prompts);
}

void TZandor::ShowContextMenu(const QPoint& point, QMenu* menu, std::string& verb)
{
    verb.clear();
    // The first object, to tell afterwards whether a delete really happened.
    std::string firstPath;
    if (MultiObjects().empty())
        firstPath = Folder() + ObjectName();
    else if (MultiObjects().front().starts_with(kPathDelimiter))
        firstPath = MultiObjects().front();
    else
        firstPath = Folder() + MultiObjects().front();

    {
        std::unique_ptr<TShellContextMenu> handler = GetSelectionUIObject();
        if (!handler)
            return;
        if (menu)
            Q_EMIT menu->aboutToShow(); // may still change the items before they are copied

        // Owned here and freed with its copies before returning, also when
        // something on the way throws.
        std::unique_ptr<QMenu> onScreen(new QMenu(WindowOfHandle(GetOwnerWindow())));
        onScreen->setObjectName(QStringLiteral("ZandorContextMenu"));
        if (menu) {
            CopyMenuItems(menu, onScreen.get());
            onScreen->setFont(menu->font());
        }
        const int applicationItems = static_cast<int>(onScreen->actions().size());
        unsigned flags = CMF_EXPLORE;
        if (RenameConnected())
            flags |= CMF_CANRENAME;
        struct Cleanup {
            TZandor& self;
            ~Cleanup()
            {
                self.contextMenu_ = nullptr;
                self.menuOnScreen_ = nullptr;
                // The hint of the last highlighted entry goes with the menu.
                self.MenuSelect(nullptr);
            }
        } cleanup{*this};
        contextMenu_ = handler.get();
        menuOnScreen_ = onScreen.get();
        if (!handler->QueryContextMenu(onScreen.get(), ShowContextMenuOnTop() ? 0 : applicationItems, 1,
                                       kLastShellCommand, flags))
            return;
        ConnectHovered(onScreen.get(), [this](QAction* action) { MenuSelect(action); });

        QAction* chosen = TrackPopupMenu ? TrackPopupMenu(onScreen.get(), point) : nullptr;
        const int command = CommandOfChoice(chosen);

        if (DispatchMenuCommand(onScreen.get(), command) != 0 && command > 0 && command <= kLastShellCommand) {
            const int offset = command - 1;
            std::string shellVerb;
            if (handler->GetCommandString(offset, GCS_VERBA, shellVerb))
                verb = shellVerb.substr(0, 260);
            bool execute = true;
            if (OnContextMenuSelect)
                OnContextMenuSelect(verb, execute);
            if (!execute)
                verb.clear();
            else if (EqualsIgnoringCase(verb, "rename") && RenameConnected())
                Q_EMIT Rename(this);
            else if (!handler->InvokeCommand(offset))
                verb.clear();
        }
    }
    if (UpperAscii(verb) == "DELETE" && ObjectExists(firstPath))
        verb.clear();
}

void TZandor::MenuSelect(QAction* action)
{
    QString hint;
    const int command = action ? NumberOfMenuItem(action) : -1;
    if (command >= 1 && command <= kLastShellCommand && !action->menu()) {
        std::string help;
        if (contextMenu_ && contextMenu_->GetCommandString(command - 1, GCS_HELPTEXTW, help))
            hint = QString::fromUtf8(help.c_str());
    } else if (command > kLastShellCommand && menuOnScreen_) {
        // An application item or sub-menu (a copy carries the original's
        // hints); the shell's own sub-menus have no number and no hint.
        hint = LongHint(action);
    }
    if (QWidget* owner = WindowOfHandle(GetOwnerWindow())) {
        QStatusTipEvent tip(hint);
        QApplication::sendEvent(owner, &tip);
    }
}

TZandor::~TZandor() = default;

WindowHandle TZandor::OwnerControlWindow() const
{
    auto* widget = qobject_cast<QWidget*>(parent());
    return widget ? HandleOfWindow(widget->window()) : 0;
}

WindowHandle TZandor::ApplicationWindow() const
{
    return GetMainWindowHandle();
}

WindowHandle GetMainWindowHandle()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;
    QWidget* hidden = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!qobject_cast<QMainWindow*>(widget))
            continue;
        if (widget->isVisible())
            return HandleOfWindow(widget);
        if (!hidden)
            hidden = widget;
    }
    return hidden ? HandleOfWindow(hidden) : 0;
}

WindowHandle HandleOfWindow(QWidget* widget)
{
    return widget ? static_cast<WindowHandle>(widget->winId()) : 0;
}

QWidget* WindowOfHandle(WindowHandle handle)
{
    return handle ? QWidget::find(static_cast<WId>(handle)) : nullptr;
}

} // namespace densora::shell
