#include "shell/qt/BrowseFolderWindow.h"

#include "platform/AltSignalStack.h"
#include "platform/MountTable.h"
#include "shell/Namespace.h"
#include "shell/ShellPaths.h"
#include "shell/ShellState.h"
#include "shell/ZandorCore.h"
#include "shell/qt/Zandor.h"
#include "voxutils/text/SizeText.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QThreadPool>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

namespace densora::shell {

namespace {

// Each tree item carries its absolute list as bytes under this role. Bytes can be stored in a
// QVariant, copied into a worker and compared with ==, which is how items are matched throughout.
constexpr int kListRole = Qt::UserRole;
// Holds the item's FillState as an int; it decides whether Fill lists the item or returns at once.
constexpr int kFillRole = Qt::UserRole + 1;

UniqueIdList ListOfBytes(const QByteArray& bytes)
{
    return UniqueIdList::FromBytes(
        std::span(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
}

// Callers rely on the difference between no bytes, meaning no list at all, and the bytes of a list
// with zero items, which is the desktop. So isEmpty() on the result tests for a missing list, not
// for the desktop.
QByteArray BytesOfList(const ItemIdList* list)
{
    const auto bytes = IDListBytes(list);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QString Text(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Runs work on the thread pool and hands its result to done on the window's
// thread, unless the receiver has gone by then. Both must be copyable.
template <class Work, class Done>
void OffThread(QObject* receiver, Work work, Done done)
{
    // The guard is made and tested on the window's thread, so the receiver cannot be destroyed
    // between the test and the call to done. The worker only carries it along.
    QPointer<QObject> guard(receiver);
    QThreadPool::globalInstance()->start([guard, work, done] {
        const densora::platform::AltSignalStack altStack;
        auto result = work();
        QMetaObject::invokeMethod(
            qApp,
            [guard, done, result]() mutable {
                if (guard)
                    done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

// The folder an absolute list names, bound from the desktop.
ShellResult BindFolder(const ItemIdList* absolute, ShellFolderRef& folder)
{
    const ShellFolderRef& desktop = DesktopFolder();
    // A list with no items names the desktop itself, so there is nothing to bind to and the
    // desktop folder is handed back directly.
    if (GetIDListCount(absolute) == 0) {
        folder = desktop;
        return kShellOk;
    }
    return desktop->BindToObject(absolute, folder);
}

// The shell's display name of the object an absolute list names.
std::string DisplayNameOf(const ItemIdList* absolute)
{
    const std::size_t n = GetIDListCount(absolute);
    StrRet name;
    if (n == 0) {
        if (DesktopFolder()->GetDisplayNameOf(DesktopIDList(), SHGDN_NORMAL, name) != kShellOk)
            return {};
        return StrRetToString(DesktopIDList(), name);
    }
    UniqueIdList parent(CopyIDListHead(absolute, n - 1));
    UniqueIdList item(CopyIDListItem(absolute, n - 1));
    ShellFolderRef folder;
    if (!parent || !item || BindFolder(parent.get(), folder) != kShellOk ||
        folder->GetDisplayNameOf(item.get(), SHGDN_NORMAL, name) != kShellOk)
        return {};
    return StrRetToString(item.get(), name);
}

// Reads the kind from the first byte of the last item's data; the bytes after it are the name, as
// AdvancePending uses them. An empty list or an item without data has no kind.
std::optional<ItemKind> LastKind(const ItemIdList* list)
{
    const std::size_t n = GetIDListCount(list);
    if (n == 0)
        return std::nullopt;
    const auto data = IDListItemData(IDListItemAt(list, n - 1));
    if (data.empty())
        return std::nullopt;
    return static_cast<ItemKind>(data[0]);
}

// Starts from a plain folder or file icon and overrides it for the desktop and the special kinds,
// whatever folder says. The style's own pixmap stands in when the icon theme lacks the name. It
// uses QIcon and QStyle, so call it on the window's thread.
QIcon KindIcon(const ItemIdList* list, bool folder)
{
    const char* name = folder ? "folder" : "text-x-generic";
    QStyle::StandardPixmap fallback = folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon;
    if (GetIDListCount(list) == 0) {
        name = "user-desktop";
        fallback = QStyle::SP_DesktopIcon;
    } else if (const auto kind = LastKind(list)) {
        switch (*kind) {
        case ItemKind::Computer:
            name = "computer";
            fallback = QStyle::SP_ComputerIcon;
            break;
        case ItemKind::Root:
            name = "drive-harddisk";
            fallback = QStyle::SP_DriveHDIcon;
            break;
        case ItemKind::Home:
            name = "user-home";
            fallback = QStyle::SP_DirHomeIcon;
            break;
        case ItemKind::Trash:
            name = "user-trash";
            fallback = QStyle::SP_TrashIcon;
            break;
        case ItemKind::Entry:
            break;
        }
    }
    return QIcon::fromTheme(QLatin1String(name), QApplication::style()->standardIcon(fallback));
}

// What the dialog knows about a selection: its path, the special folder it
// is, whether it is an existing folder; for an item without a path, the name
// the shell folder component resolves it to.
std::shared_ptr<TBrowseSelection> Examine(UniqueIdList list)
{
    auto s = std::make_shared<TBrowseSelection>();
    s->path = GetPathFromIDList(list.get());
    s->specialFolder = SpecialFolderOfIDList(list.get());
    if (!s->path.empty()) {
        struct stat st {};
        // stat follows symbolic links, so a link to a directory counts as a folder, while a path
        // that has vanished or cannot be reached does not.
        s->isFolder = ::stat(s->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
        try {
            TZandorCore zandor;
            zandor.SetFolderIDList(list.get());
            s->shellName = zandor.Folder();
            if (s->shellName.empty()) {
                zandor.SelectFolderItself();
                s->shellName = zandor.ObjectName();
            }
            if (s->shellName.empty())
                s->shellName = DisplayNameOf(list.get());
        } catch (const std::exception& e) {
            s->shellError = e.what();
        }
    }
    // Moved last, because the steps above still read the list through list.get().
    s->list = std::move(list);
    return s;
}

} // namespace

namespace {

// Declared ahead because Fill uses it before its definition further down.
std::shared_ptr<TBrowseFolderWindow::FillResult> ListChildren(const QByteArray& bytes, bool includeFiles);

// Under Computer, beside the root: every mounted volume, with its file
// system and its free space. On the worker that lists Computer (the mount
// table and statvfs of a network share may take their time).
void AddVolumes(TBrowseFolderWindow::FillResult& result)
{
    std::vector<platform::MountEntry> mounts;
    std::string why;
    if (!platform::ReadMountTable(mounts, why))
        return; // the root is still there; nothing else to offer
    std::vector<std::string> seen;
    for (const platform::MountEntry& mount : mounts) {
        if (mount.mountPoint == "/" || !platform::IsVolumeMount(mount) ||
            std::find(seen.begin(), seen.end(), mount.mountPoint) != seen.end())
            continue;
        seen.push_back(mount.mountPoint);
        struct statvfs sv {};
        QString free;
        if (::statvfs(mount.mountPoint.c_str(), &sv) == 0)
            free = QStringLiteral(", ") +
                   QString::fromStdString(FormatByteSize(0, static_cast<std::int64_t>(sv.f_bavail) *
                                                                static_cast<std::int64_t>(sv.f_frsize))) +
                   QStringLiteral(" free");
        const UniqueIdList list = GetIDListFromPath(nullptr, mount.mountPoint);
        if (!list)
            continue; // gone, or closed to this user
        TBrowseFolderWindow::Child child;
        child.folder = true;
        child.virtualItem = true; // after the root, in the table's order
        child.name = QString::fromLocal8Bit(mount.mountPoint.data(), static_cast<qsizetype>(mount.mountPoint.size())) +
                     QStringLiteral(" (") + QString::fromStdString(mount.type) + free + QStringLiteral(")");
        child.list = BytesOfList(list.get());
        result.children.push_back(std::move(child));
    }
}

} // namespace

// ---------------------------------------------------------------------------

TBrowseFolderWindow::TBrowseFolderWindow(const TBrowseInfo& info, QWidget* parent) : QDialog(parent), info_(info)
{
    setObjectName(QStringLiteral("BrowseForFolderWindow"));
    setWindowTitle(QStringLiteral("Select Folder"));
    const bool newStyle = info_.flags & BIF_NEWDIALOGSTYLE;
    setSizeGripEnabled(newStyle);

    auto* layout = new QVBoxLayout(this);
    prompt_ = new QLabel(info_.title, this);
    prompt_->setObjectName(QStringLiteral("Prompt"));
    prompt_->setTextFormat(Qt::PlainText);
    prompt_->setWordWrap(true);
    layout->addWidget(prompt_);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("FolderTree"));
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setUniformRowHeights(true);
    tree_->setIconSize(QSize(16, 16));
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(tree_, 1);

    if (info_.flags & BIF_EDITBOX) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(QStringLiteral("Folder:"), this);
        edit_ = new QLineEdit(this);
        edit_->setObjectName(QStringLiteral("EditBox"));
        label->setBuddy(edit_);
        row->addWidget(label);
        row->addWidget(edit_, 1);
        layout->addLayout(row);
        // textEdited fires for the user's typing only. With textChanged, the setText call in
        // Probed would start a parse of the text the dialog itself had just written.
        connect(edit_, &QLineEdit::textEdited, this, &TBrowseFolderWindow::EditTyped);
    }

    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("Note"));
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    layout->addWidget(note_);
    if (info_.flags & BIF_BROWSEFORCOMPUTER)
        note_->setText(QStringLiteral("This system has no network computers to choose from."));

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons_->button(QDialogButtonBox::Ok);
    ok_->setObjectName(QStringLiteral("OkButton"));
    ok_->setDefault(true);
    buttons_->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("CancelButton"));
    // Enter is taken by keyPressEvent, which waits for a check in flight.
    ok_->setAutoDefault(false);
    buttons_->button(QDialogButtonBox::Cancel)->setAutoDefault(false);
    // The button and the Enter key both go through Confirm, so there is one place that decides
    // between closing and waiting.
    connect(ok_, &QPushButton::clicked, this, &TBrowseFolderWindow::Confirm);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);

    connect(tree_, &QTreeWidget::itemExpanded, this, &TBrowseFolderWindow::Fill);
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item, QTreeWidgetItem*) { CurrentItemChanged(item); });

    resize(newStyle ? QSize(380, 440) : QSize(320, 380));
    UpdateOk();
    // This only queues the lookup; the answer needs a running event loop. Selection requests made
    // from the BFFM_INITIALIZED callback therefore normally come before the root exists and wait
    // in pending_ or resolving_.
    StartRoot();
}

TBrowseFolderWindow::~TBrowseFolderWindow() = default;

WindowHandle TBrowseFolderWindow::Handle()
{
    return HandleOfWindow(this);
}

bool TBrowseFolderWindow::Idle() const noexcept
{
    return (!root_.isEmpty() || rootFailed_) && fills_ == 0 && resolving_ == 0 && pending_.isEmpty() && !probing_ &&
           !parsing_;
}

std::unique_ptr<TBrowseSelection> TBrowseFolderWindow::Run()
{
    Notify(BFFM_INITIALIZED, 0);
    if (exec() != QDialog::Accepted)
        return nullptr;
    // Confirm and MaybeConfirm accept only with OK enabled, which requires current_, so an
    // accepted dialog has a selection to give. Ownership passes to the caller and Selection() is
    // null afterwards.
    return std::move(current_);
}

void TBrowseFolderWindow::Notify(unsigned msg, std::intptr_t param)
{
    if (info_.callback)
        info_.callback(Handle(), msg, param, info_.data);
}

// --- the tree ---------------------------------------------------------------

void TBrowseFolderWindow::StartRoot()
{
    struct Root {
        QByteArray list;
        QString name;
        QString error;
    };
    const std::string rootPath = info_.rootPath;
    const TVoxShellFolder rootedAt = info_.rootedAt;
    OffThread(
        this,
        [rootPath, rootedAt] {
            auto root = std::make_shared<Root>();
            try {
                UniqueIdList list;
                struct stat st {};
                // The path is used only if it is an existing directory right now; otherwise, or if
                // it yields no list, the lookup falls back to rootedAt.
                if (!rootPath.empty() && ::stat(rootPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    list = GetIDListFromPath(nullptr, rootPath);
                if (!list)
                    list = GetSpecialFolderIDList(rootedAt);
                // A root the system lacks: the whole namespace, from the desktop.
                if (!list)
                    list = UniqueIdList::Empty();
                root->list = BytesOfList(list.get());
                root->name = Text(DisplayNameOf(list.get()));
            } catch (const std::exception& e) {
                root->error = Text(e.what());
            }
            return root;
        },
        [this](std::shared_ptr<Root> root) {
            // The bytes stay empty when an exception ended the lookup before a list was stored.
            // The tree then has no items and the note shows the error.
            if (root->list.isEmpty()) {
                rootFailed_ = true;
                note_->setText(root->error);
                UpdateOk();
                return;
            }
            root_ = root->list;
            const UniqueIdList list = ListOfBytes(root_);
            auto* item = new QTreeWidgetItem(tree_);
            item->setText(0, root->name);
            item->setIcon(0, KindIcon(list.get(), true));
            item->setData(0, kListRole, root_);
            // Both roles must be in place before setExpanded below, since the expansion signal
            // runs Fill, which reads them.
            item->setData(0, kFillRole, static_cast<int>(FillState::None));
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            item->setExpanded(true); // fills it
            // The root becomes the selection only if nobody asked for another one. With a request
            // still resolving, AdvancePending has nothing to do yet, and the handler in
            // ResolveAndSelect picks the item, or the root if the request fails.
            if (pending_.isEmpty() && resolving_ == 0)
                tree_->setCurrentItem(item);
            else
                AdvancePending();
        });
}

QTreeWidgetItem* TBrowseFolderWindow::MakeItem(QTreeWidgetItem* parent, const QByteArray& list, const QString& name,
                                               bool folder)
{
    const UniqueIdList l = ListOfBytes(list);
    auto* item = new QTreeWidgetItem(parent);
    item->setText(0, name);
    item->setIcon(0, KindIcon(l.get(), folder));
    item->setData(0, kListRole, list);
    // A file starts out as Filled so that Fill never tries to list it. A folder starts as None and
    // shows an expand arrow before anyone knows whether it has children.
    item->setData(0, kFillRole, static_cast<int>(folder ? FillState::None : FillState::Filled));
    item->setChildIndicatorPolicy(folder ? QTreeWidgetItem::ShowIndicator
                                         : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    return item;
}

void TBrowseFolderWindow::Fill(QTreeWidgetItem* item)
{
    // Expanding an item again, or AdvancePending asking for a folder already being read, ends
    // here, so a folder is listed at most once.
    if (!item || static_cast<FillState>(item->data(0, kFillRole).toInt()) != FillState::None)
        return;
    item->setData(0, kFillRole, static_cast<int>(FillState::Filling));
    ++fills_;
    const QByteArray list = item->data(0, kListRole).toByteArray();
    const bool includeFiles = info_.flags & BIF_BROWSEINCLUDEFILES;
    // Items are never taken out of the tree while the window lives, so the
    // pointer stays good until the answer comes.
    OffThread(
        this, [list, includeFiles] { return ListChildren(list, includeFiles); },
        [this, item](std::shared_ptr<FillResult> result) {
            --fills_;
            for (const Child& child : result->children) {
                bool known = false;
                // Children are compared by list bytes rather than by name, so one already under
                // the item is not added twice, while two different objects with the same display
                // name both stay.
                for (int i = 0; i < item->childCount() && !known; ++i)
                    known = item->child(i)->data(0, kListRole).toByteArray() == child.list;
                if (!known)
                    MakeItem(item, child.list, child.name, child.folder);
            }
            // Set even when the listing failed. AdvancePending fills any folder that is not
            // Filled, so leaving an unreadable one as None would make the two call each other
            // without end.
            item->setData(0, kFillRole, static_cast<int>(FillState::Filled));
            // From here on the arrow depends on real children, so it disappears from a folder that
            // turned out to be empty.
            item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
            if (result->error != kShellOk)
                note_->setText(QStringLiteral("Could not read all of \"%1\": %2")
                                   .arg(item->text(0), Text(SystemErrorText(result->error))));
            // A selection may have been waiting for this very folder; the walk starts again from
            // the root and now gets past it.
            AdvancePending();
        });
}

namespace {

std::shared_ptr<TBrowseFolderWindow::FillResult> ListChildren(const QByteArray& bytes, bool includeFiles)
{
    auto result = std::make_shared<TBrowseFolderWindow::FillResult>();
    try {
        const UniqueIdList absolute = ListOfBytes(bytes);
        ShellFolderRef folder;
        if (!absolute) {
            result->error = EINVAL;
            return result;
        }
        if (const ShellResult rc = BindFolder(absolute.get(), folder); rc != kShellOk) {
            result->error = rc;
            return result;
        }
        // Hidden entries stay out, as a file manager shows a folder.
        std::unique_ptr<IdEnumerator> items;
        const std::uint32_t flags = SHCONTF_FOLDERS | (includeFiles ? SHCONTF_NONFOLDERS : 0);
        if (const ShellResult rc = folder->EnumObjects(0, flags, items); rc != kShellOk) {
            result->error = rc;
            return result;
        }
        UniqueIdList item;
        ShellResult rc = kShellOk;
        while ((rc = items->Next(item)) == kShellOk) {
            TBrowseFolderWindow::Child child;
            std::uint32_t attributes = SFGAO_FOLDER;
            if (folder->GetAttributesOf(item.get(), attributes) != kShellOk)
                continue; // gone since it was listed
            child.folder = attributes & SFGAO_FOLDER;
            StrRet name;
            child.name = folder->GetDisplayNameOf(item.get(), SHGDN_NORMAL, name) == kShellOk
                             ? Text(StrRetToString(item.get(), name))
                             : QString();
            const auto kind = LastKind(item.get());
            child.virtualItem = kind && *kind != ItemKind::Entry;
            const UniqueIdList full(CombineIDLists(absolute.get(), item.get()));
            if (!full) {
                result->error = ENOMEM;
                break;
            }
            child.list = BytesOfList(full.get());
            result->children.push_back(std::move(child));
        }
        if (rc != kShellFalse && result->error == kShellOk)
            result->error = rc;
        if (const auto kind = LastKind(absolute.get()); kind && *kind == ItemKind::Computer)
            AddVolumes(*result);
    } catch (const std::exception&) {
        result->error = EIO; // the desktop itself is out of reach
    }
    auto& c = result->children;
    std::stable_sort(c.begin(), c.end(), [](const TBrowseFolderWindow::Child& a, const TBrowseFolderWindow::Child& b) {
        if (a.virtualItem != b.virtualItem)
            return a.virtualItem;
        if (a.virtualItem)
            return false;
        if (a.folder != b.folder)
            return a.folder;
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return result;
}

} // namespace

// Walks the tree towards the selection on its way: folder by folder, filling
// those not filled yet; it resumes when a fill lands.
void TBrowseFolderWindow::AdvancePending()
{
    if (pending_.isEmpty() || root_.isEmpty())
        return;
    const UniqueIdList target = ListOfBytes(pending_);
    const UniqueIdList root = ListOfBytes(root_);
    const std::size_t r = root.Count();
    const std::size_t n = target.Count();
    const UniqueIdList head(CopyIDListHead(target.get(), r));
    QTreeWidgetItem* node = tree_->topLevelItem(0);
    if (!target || n < r || !SameIDListBytes(head.get(), root.get()) || !node) {
        // Outside the tree: the selection stays where it is.
        pending_.clear();
        if (!tree_->currentItem() && node)
            tree_->setCurrentItem(node);
        return;
    }
    for (std::size_t i = r; i < n; ++i) {
        const UniqueIdList prefixList(CopyIDListHead(target.get(), i + 1));
        const QByteArray prefix = BytesOfList(prefixList.get());
        QTreeWidgetItem* next = nullptr;
        for (int c = 0; c < node->childCount() && !next; ++c)
            if (node->child(c)->data(0, kListRole).toByteArray() == prefix)
                next = node->child(c);
        if (!next) {
            const auto state = static_cast<FillState>(node->data(0, kFillRole).toInt());
            if (state != FillState::Filled) {
                Fill(node);
                return;
            }
            // Listed, yet not there: a hidden folder, or one made since.
            const auto item = IDListItemData(IDListItemAt(target.get(), i));
            const std::string_view name =
                item.empty() ? std::string_view()
                             : std::string_view(reinterpret_cast<const char*>(item.data()) + 1, item.size() - 1);
            next = MakeItem(node, prefix, Text(DisplayText(name)), true);
        }
        node = next;
    }
    pending_.clear();
    for (QTreeWidgetItem* p = node->parent(); p; p = p->parent())
        p->setExpanded(true);
    tree_->setCurrentItem(node);
    tree_->scrollToItem(node);
}

// --- selections -------------------------------------------------------------

void TBrowseFolderWindow::SetSelectionIDList(const ItemIdList* list)
{
    ++resolveTicket_; // a later request wins over one still resolving
    // Replaces a selection still on its way, and an absent list cancels it. If the root is not
    // resolved yet, the bytes wait here until StartRoot's handler calls AdvancePending.
    pending_ = BytesOfList(list);
    if (pending_.isEmpty()) // the absent list selects nothing
        return;
    AdvancePending();
}

void TBrowseFolderWindow::SetSelectionPath(const std::string& path)
{
    ResolveAndSelect(path, SF_FILESYSTEMFOLDER, false);
}

void TBrowseFolderWindow::SetSelectionSpecialFolder(TVoxShellFolder folder)
{
    ResolveAndSelect({}, folder, true);
}

// Turns a path, or a special folder when special is true, into list bytes on the pool and then
// hands them to AdvancePending. The argument not chosen by special is ignored.
void TBrowseFolderWindow::ResolveAndSelect(std::string path, TVoxShellFolder folder, bool special)
{
    struct Resolved {
        QByteArray list;
        int error = kShellOk;
    };
    const std::uint64_t ticket = ++resolveTicket_;
    ++resolving_;
    OffThread(
        this,
        [path, folder, special] {
            auto r = std::make_shared<Resolved>();
            try {
                UniqueIdList list = special ? GetSpecialFolderIDList(folder) : GetIDListFromPath(nullptr, path);
                if (!list)
                    r->error = special ? ENOENT : GetLastShellError();
                r->list = BytesOfList(list.get());
            } catch (const std::exception&) {
                r->error = EIO;
            }
            return r;
        },
        [this, ticket, path, folder, special](std::shared_ptr<Resolved> r) {
            // Lowered before the ticket test, because a superseded request has also finished;
            // otherwise Idle would stay false for good.
            --resolving_;
            if (ticket != resolveTicket_)
                return;
            if (r->list.isEmpty()) {
                const QString what = special ? Text(std::string(SpecialFolderName(folder))) : Text(DisplayText(path));
                note_->setText(QStringLiteral("\"%1\" cannot be selected: %2")
                                   .arg(what, Text(SystemErrorText(r->error ? r->error : ENOENT))));
                // StartRoot leaves the root unselected while a request is resolving, so a failed
                // request has to select it here. If the root has not arrived yet, its own handler
                // does so, as resolving_ has been lowered by then.
                if (!tree_->currentItem() && tree_->topLevelItem(0))
                    tree_->setCurrentItem(tree_->topLevelItem(0));
                return;
            }
            pending_ = r->list;
            AdvancePending();
        });
}

void TBrowseFolderWindow::CurrentItemChanged(QTreeWidgetItem* item)
{
    if (!item)
        return;
    const QByteArray list = item->data(0, kListRole).toByteArray();
    // The tree catching up with a path typed in the edit box: already known.
    if (current_ && !probing_ && BytesOfList(current_->list.get()) == list)
        return;
    typedInvalid_ = false;
    Probe(list);
}

// Starts the check of a tree item. current_ keeps the previous selection until the answer comes,
// and OK is off meanwhile.
void TBrowseFolderWindow::Probe(const QByteArray& list)
{
    const std::uint64_t ticket = ++probeTicket_;
    probing_ = true;
    UpdateOk();
    OffThread(
        this, [list] { return Examine(ListOfBytes(list)); },
        [this, ticket](std::shared_ptr<TBrowseSelection> s) { Probed(std::move(s), ticket); });
}

void TBrowseFolderWindow::Probed(std::shared_ptr<TBrowseSelection> selection, std::uint64_t ticket)
{
    // With checks 4 and 5 in flight, the answer to 4 is dropped and probing_ stays true until 5
    // lands.
    if (ticket != probeTicket_)
        return;
    probing_ = false;
    current_ = std::make_unique<TBrowseSelection>(std::move(*selection));
    if (edit_)
        edit_->setText(Text(DisplayText(current_->path.empty() ? current_->shellName : current_->path)));
    if (!(info_.flags & BIF_BROWSEFORCOMPUTER))
        note_->setText(current_->shellError.empty() ? QString() : Text(current_->shellError));
    // The owner may call EnableOK from inside this notification. MaybeConfirm therefore runs last,
    // so that a waiting Enter respects the owner's decision about the new selection.
    Notify(BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(current_.get()));
    UpdateOk();
    MaybeConfirm();
}

void TBrowseFolderWindow::EditTyped(const QString& text)
{
    const std::uint64_t ticket = ++parseTicket_;
    parsing_ = true;
    typedInvalid_ = false;
    UpdateOk();
    const std::string path = text.toLocal8Bit().toStdString();
    struct Parsed {
        std::shared_ptr<TBrowseSelection> selection;
        int error = kShellOk;
    };
    OffThread(
        this,
        [path] {
            auto p = std::make_shared<Parsed>();
            try {
                UniqueIdList list = path.empty() ? UniqueIdList() : GetIDListFromPath(nullptr, path);
                if (!list)
                    p->error = path.empty() ? ENOENT : GetLastShellError();
                else
                    p->selection = Examine(std::move(list));
            } catch (const std::exception&) {
                p->error = EIO;
            }
            return p;
        },
        [this, ticket, text](std::shared_ptr<Parsed> p) {
            if (ticket != parseTicket_)
                return;
            parsing_ = false;
            if (!p->selection || !p->selection->isFolder) {
                typedInvalid_ = true;
                confirmWhenReady_ = false;
                const QString why =
                    p->selection ? QStringLiteral("not a folder") : Text(SystemErrorText(p->error ? p->error : ENOENT));
                note_->setText(QStringLiteral("\"%1\": %2").arg(text, why));
                UpdateOk();
                return;
            }
            typedInvalid_ = false;
            note_->clear();
            ++probeTicket_; // a check of an older tree selection is moot now
            probing_ = false;
            current_ = std::make_unique<TBrowseSelection>(std::move(*p->selection));
            Notify(BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(current_.get()));
            // The tree follows, without announcing the same selection again.
            ++resolveTicket_;
            pending_ = BytesOfList(current_->list.get());
            AdvancePending();
            UpdateOk();
            MaybeConfirm();
        });
}

// --- OK ---------------------------------------------------------------------

void TBrowseFolderWindow::EnableOK(bool enable)
{
    // The owner's wish is kept apart from the dialog's own conditions; enabling cannot switch OK
    // on while a check is running or the typed text is invalid.
    ownerEnabledOk_ = enable;
    UpdateOk();
}

void TBrowseFolderWindow::SetOkCaption(const QString& caption)
{
    ok_->setText(caption);
}

void TBrowseFolderWindow::UpdateOk()
{
    // No item of this namespace is a network computer, so with
    // BIF_BROWSEFORCOMPUTER nothing can be confirmed.
    const bool on = current_ && !probing_ && !parsing_ && !typedInvalid_ && ownerEnabledOk_ &&
                    !(info_.flags & BIF_BROWSEFORCOMPUTER);
    ok_->setEnabled(on);
}

void TBrowseFolderWindow::Confirm()
{
    if (ok_->isEnabled()) {
        accept();
        return;
    }
    // Enter pressed while the selection is still being checked: confirm as
    // soon as the check allows it.
    if (probing_ || parsing_)
        confirmWhenReady_ = true;
}

void TBrowseFolderWindow::MaybeConfirm()
{
    // Both checks must have ended: if a probe lands while typed text is still being parsed, the
    // waiting Enter stays for the parse to settle.
    if (!confirmWhenReady_ || probing_ || parsing_)
        return;
    // Used up even when OK turns out to be disabled, so a later EnableOK does not suddenly close
    // the dialog.
    confirmWhenReady_ = false;
    if (ok_->isEnabled())
        accept();
}

void TBrowseFolderWindow::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        Confirm();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------------------

std::unique_ptr<TBrowseSelection> BrowseForFolder(const TBrowseInfo& info)
{
    // The window lives only for this call. Work still on the pool when it closes finishes later,
    // and OffThread's guard discards its answer.
    TBrowseFolderWindow window(info, WindowOfHandle(info.owner));
    return window.Run();
}

TBrowseFolderWindow* BrowseWindowOfHandle(WindowHandle handle)
{
    // The cast gives null for a window of another class, so a handle to some other dialog is not
    // mistaken for a folder browser.
    return qobject_cast<TBrowseFolderWindow*>(WindowOfHandle(handle));
}

} // namespace densora::shell
