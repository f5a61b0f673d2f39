#include "shell/qt/ShellContextMenu.h"

#include "shell/qt/MenuItems.h"
#include "shell/qt/NameEdit.h"
#include "shell/qt/PropertiesDialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QStringList>

#include <algorithm>

namespace densora::shell {

namespace {

QString Title()
{
    return QApplication::applicationName().isEmpty() ? QStringLiteral("Densora") : QApplication::applicationName();
}

// Returns the part after the last slash: "/home/a.txt" gives "a.txt". The root "/" is returned
// whole, as its last part would be empty. A path ending in a slash would give an empty name, hence
// the constructor's rule against them.
std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

QByteArray Bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

// For showing only: bytes that do not decode are lost here, so the result must not be turned back
// into a path. File operations take the original bytes.
QString DisplayPath(const std::string& path)
{
    return QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size()));
}

TShellPrompts TShellPrompts::Default()
{
    TShellPrompts p;
    p.Confirm = [](QWidget* owner, const QString& title, const QString& text) {
        return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    p.AskNewName = [](QWidget* owner, const std::string& oldName) -> std::optional<std::string> {
        bool ok = false;
        const QString shown = EditableName(oldName);
        const QString name =
            QInputDialog::getText(owner, Title(), QStringLiteral("New name:"), QLineEdit::Normal, shown, &ok);
        if (!ok)
            return std::nullopt;
        // A name that does not decode is shown with a replacement character
        // per byte; what the user left as it was keeps its own bytes.
        return NameFromEdit(oldName, name);
    };
    p.ShowError = [](QWidget* owner, const QString& text) { QMessageBox::warning(owner, Title(), text); };
    p.ShowProperties = [](QWidget* owner, const std::string& path) {
        auto* dialog = new TPropertiesDialog(path, owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
    };
    return p;
}

TShellContextMenu::TShellContextMenu(std::vector<std::string> paths, QWidget* owner,
                                     std::shared_ptr<DesktopLauncher> launcher, TShellPrompts prompts)
    : paths_(std::move(paths)), owner_(owner), launcher_(std::move(launcher)), prompts_(std::move(prompts))
{}

TShellContextMenu::~TShellContextMenu() = default;

bool TShellContextMenu::QueryContextMenu(QMenu* menu, int indexMenu, int firstCommand, int lastCommand,
                                         unsigned /*flags*/)
{
    // This handler renames by itself (a dialog), so Rename is offered
    // whether or not the caller said it can rename.
    if (!menu || paths_.empty())
        return false;
    entries_.clear();
    const bool single = paths_.size() == 1;
    std::vector<QAction*> made;
    QMenu* openWith = nullptr;

    auto add = [&](QMenu* into, const QString& text, const char* icon, std::string verb, std::string help,
                   std::function<bool()> run) {
        const int offset = static_cast<int>(entries_.size());
        entries_.push_back({std::move(verb), std::move(help), std::move(run)});
        auto* action = new QAction(text, into);
        if (icon)
            action->setIcon(QIcon::fromTheme(QLatin1String(icon)));
        SetShellCommand(action, firstCommand + offset);
        if (into == menu)
            made.push_back(action);
        else
            into->addAction(action);
        return action;
    };

    add(menu, QStringLiteral("&Open"), "document-open", "open", "Opens the selected items.", [this] { return Open(); });

    const std::vector<DesktopApp> apps = AppsForType(ContentTypeOf(paths_.front()));
    if (!apps.empty()) {
        openWith = new QMenu(QStringLiteral("Open &With"), menu);
        for (const DesktopApp& app : apps) {
            const QString name = QString::fromUtf8(app.name.c_str());
            add(openWith, app.isDefault ? name + QStringLiteral(" (default)") : name, nullptr, "openwith",
                "Opens the selected items with " + app.name + ".", [this, id = app.id] { return OpenWith(id); });
        }
        made.push_back(openWith->menuAction());
    }
    if (single)
        add(menu, QStringLiteral("Open Containing &Folder"), "folder-open", "opencontaining",
            "Opens the folder that holds the selected item.", [this] { return OpenContainingFolder(); });
    auto* sep1 = new QAction(menu);
    sep1->setSeparator(true);
    made.push_back(sep1);
    // "&COMPRESS" holds the C of the merged menu.
    add(menu, QStringLiteral("Cop&y"), "edit-copy", "copy",
        "Copies the selected items, to be pasted in a file manager.", [this] { return Copy(); });
    add(menu, QStringLiteral("Copy &Path"), nullptr, "copypath", "Copies the paths of the selected items as text.",
        [this] { return CopyPath(); });
    auto* sep2 = new QAction(menu);
    sep2->setSeparator(true);
    made.push_back(sep2);
    add(menu, QStringLiteral("Move to &Trash"), "user-trash", "delete", "Moves the selected items to the trash.",
        [this] { return MoveToTrash(); });
    if (single)
        add(menu, QStringLiteral("Rena&me"), "edit-rename", "rename", "Renames the selected item.",
            [this] { return Rename(); });
    if (single) {
        auto* sep3 = new QAction(menu);
        sep3->setSeparator(true);
        made.push_back(sep3);
        add(menu, QStringLiteral("P&roperties"), "document-properties", "properties",
            "Shows the properties of the selected item.", [this] { return Properties(); });
    }
    if (firstCommand + static_cast<int>(entries_.size()) - 1 > lastCommand) {
        for (QAction* action : made)
            delete action;
        delete openWith;
        entries_.clear();
        return false;
    }

    // A separator between the application's items and these.
    const QList<QAction*> existing = menu->actions();
    const int position = std::clamp(indexMenu, 0, static_cast<int>(existing.size()));
    if (position > 0) {
        auto* sep = new QAction(menu);
        sep->setSeparator(true);
        made.insert(made.begin(), sep);
    } else if (!existing.isEmpty()) {
        auto* sep = new QAction(menu);
        sep->setSeparator(true);
        made.push_back(sep);
    }
    QAction* before = position < existing.size() ? existing[position] : nullptr;
    for (QAction* action : made)
        menu->insertAction(before, action);
    return true;
}

// Takes the offset, not the menu number, so a caller subtracts firstCommand first. text is left
// untouched when false is returned.
bool TShellContextMenu::GetCommandString(int offset, unsigned type, std::string& text) const
{
    if (offset < 0 || offset >= static_cast<int>(entries_.size()))
        return false;
    const Entry& entry = entries_[static_cast<std::size_t>(offset)];
    if (type == GCS_VERBA)
        text = entry.verb;
    else if (type == GCS_HELPTEXTW)
        text = entry.help;
    else
        return false;
    return true;
}

bool TShellContextMenu::InvokeCommand(int offset)
{
    if (offset < 0 || offset >= static_cast<int>(entries_.size()))
        return false;
    return entries_[static_cast<std::size_t>(offset)].run();
}

// Without a ShowError function the message is dropped, and the caller learns of the failure only
// from the action's false result.
void TShellContextMenu::Fail(const QString& text) const
{
    if (prompts_.ShowError)
        prompts_.ShowError(owner_, text);
}

bool TShellContextMenu::Open()
{
    // Each opened file may start a program of its own: past a handful the
    // user says first whether that is meant.
    if (paths_.size() > kOpenWithoutAsking) {
        const QString question = QStringLiteral("Open ") + QString::number(paths_.size()) +
                                 QStringLiteral(" items? Each may start a program of its own.");
        if (!prompts_.Confirm || !prompts_.Confirm(owner_, QStringLiteral("Open"), question))
            return false;
    }
    QStringList failures;
    QString single;
    for (const std::string& path : paths_) {
        std::string why;
        if (!launcher_->OpenDefault(FileUri(path), why)) {
            failures << DisplayPath(path) + QStringLiteral(": ") + QString::fromUtf8(why);
            single =
                QStringLiteral("Cannot open ") + DisplayPath(path) + QStringLiteral(":\n") + QString::fromUtf8(why);
        }
    }
    if (failures.isEmpty())
        return true;
    // One box for all of them, however many there were.
    constexpr qsizetype kNamed = 10;
    QString text = failures.size() == 1
                       ? single
                       : QStringLiteral("Cannot open ") + QString::number(failures.size()) + QStringLiteral(" of ") +
                             QString::number(paths_.size()) + QStringLiteral(" items:\n") +
                             failures.mid(0, kNamed).join(QLatin1Char('\n'));
    if (failures.size() > kNamed)
        text += QStringLiteral("\n... and ") + QString::number(failures.size() - kNamed) + QStringLiteral(" more");
    Fail(text);
    return false;
}

bool TShellContextMenu::OpenWith(const std::string& appId)
{
    std::vector<std::string> uris;
    for (const std::string& path : paths_)
        uris.push_back(FileUri(path));
    std::string why;
    if (!launcher_->LaunchApp(appId, uris, why)) {
        Fail(QStringLiteral("Cannot start ") + QString::fromUtf8(appId) + QStringLiteral(":\n") +
             QString::fromUtf8(why));
        return false;
    }
    return true;
}

bool TShellContextMenu::OpenContainingFolder()
{
    std::string why;
    const std::string folder = ContainingFolder(paths_.front());
    if (!launcher_->OpenDefault(FileUri(folder), why)) {
        Fail(QStringLiteral("Cannot open ") + DisplayPath(folder) + QStringLiteral(":\n") + QString::fromUtf8(why));
        return false;
    }
    return true;
}

bool TShellContextMenu::Copy()
{
    // File managers paste what they find as URIs; the gnome list also says
    // whether to copy or to move.
    QByteArray uriList;
    QByteArray gnome("copy");
    QByteArray text;
    for (const std::string& path : paths_) {
        const QByteArray uri = Bytes(FileUri(path));
        // The uri-list format ends each line with CR LF. The gnome list instead starts with the
        // word "copy" and puts a bare line feed before each URI, so two files give "copy", the
        // first URI and the second on three lines with no line feed at the end.
        uriList += uri + "\r\n";
        gnome += "\n" + uri;
        if (!text.isEmpty())
            text += '\n';
        text += Bytes(path);
    }
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/uri-list"), uriList);
    data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    data->setData(QStringLiteral("text/plain"), text);
    // The clipboard takes ownership of data, so it must not be deleted here.
    QApplication::clipboard()->setMimeData(data);
    return true;
}

bool TShellContextMenu::CopyPath()
{
    QByteArray text;
    for (const std::string& path : paths_) {
        if (!text.isEmpty())
            text += '\n';
        text += Bytes(path);
    }
    // The exact bytes, so that a path that is not UTF-8 pastes as itself.
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/plain"), text);
    QApplication::clipboard()->setMimeData(data);
    return true;
}

bool TShellContextMenu::MoveToTrash()
{
    bool trashable = true;
    for (const std::string& path : paths_)
        trashable = trashable && CanTrash(path);
    const QString what = paths_.size() == 1
                             ? QStringLiteral("\"") + DisplayPath(BaseName(paths_.front())) + QStringLiteral("\"")
                             : QString::number(paths_.size()) + QStringLiteral(" items");
    const QString question =
        trashable
            ? QStringLiteral("Move ") + what + QStringLiteral(" to the trash?")
            : what + QStringLiteral(
                         " cannot be moved to a trash on this volume. Delete it for good? This cannot be undone.");
    if (!prompts_.Confirm || !prompts_.Confirm(owner_, QStringLiteral("Move to Trash"), question))
        return false;
    bool ok = true;
    for (const std::string& path : paths_) {
        std::string why;
        const bool done = trashable ? TrashEntry(path, why) : DeleteEntry(path, why);
        if (!done) {
            Fail((trashable ? QStringLiteral("Cannot move ") + DisplayPath(path) + QStringLiteral(" to the trash:\n")
                            : QStringLiteral("Cannot delete ") + DisplayPath(path) + QStringLiteral(":\n")) +
                 QString::fromUtf8(why));
            ok = false;
        }
    }
    return ok;
}

// Offered for a single selection only, so the first path is the whole selection. Cancelling and
// failing both return false, but only a failure shows a message.
bool TShellContextMenu::Rename()
{
    const std::string& path = paths_.front();
    const std::string oldName = BaseName(path);
    if (!prompts_.AskNewName)
        return false;
    const std::optional<std::string> newName = prompts_.AskNewName(owner_, oldName);
    if (!newName)
        return false;
    std::string why;
    if (!RenameEntry(ContainingFolder(path), oldName, *newName, why)) {
        Fail(QStringLiteral("Cannot rename ") + DisplayPath(oldName) + QStringLiteral(":\n") + QString::fromUtf8(why));
        return false;
    }
    return true;
}

bool TShellContextMenu::Properties()
{
    if (prompts_.ShowProperties)
        prompts_.ShowProperties(owner_, paths_.front());
    // True even when no ShowProperties function is set; with the default prompts it is returned
    // while the dialog is still open.
    return true;
}

} // namespace densora::shell
