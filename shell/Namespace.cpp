#include "shell/Namespace.h"

#include "platform/DirReader.h"
#include "shell/XdgDirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace densora::shell {

namespace {

constexpr std::string_view kComputerParseName = "computer:///";
constexpr std::string_view kTrashParseName = "trash:///";

enum class Place {
    Desktop,
    Computer,
    Trash,
    FileSystem
};

// Where an absolute list leads.
struct Location {
    Place place = Place::Desktop;
    std::string base;                   // folder under which Entry children live
    bool hasPath = false;               // base is this object's own file-system path
    bool isItem = false;                // false for the desktop itself
    ItemKind kind = ItemKind::Computer; // of the last item, when isItem
    std::string_view name;              // of the last item (points into the list)
    std::size_t nameOffset = 0;         // of the last item's name, from the list's start
};

// Adds a separator only where base lacks one: "/" and "usr" give "/usr", "/usr" and "share" give
// "/usr/share".
std::string Join(const std::string& base, std::string_view name)
{
    std::string path = base;
    if (path.empty() || path.back() != '/')
        path += '/';
    path.append(name);
    return path;
}

bool IsValidEntryName(std::string_view name) noexcept
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Follows links, so a link to a folder counts; an empty path fails in stat and gives false.
bool IsDirectory(const std::string& path) noexcept
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every item is checked against its own count and against where it may stand.
ShellResult Resolve(const ItemIdList* absolute, Location& loc)
{
    if (!absolute)
        return EINVAL;
    loc = Location{};
    // Only the desktop itself and its own entries stand on the desktop
    // folder: a list that starts anywhere else (every file-system folder
    // under the computer) never needs user-dirs.dirs read.
    const ItemIdList* head = IDListItemAt(absolute, 0);
    const auto headData = IDListItemData(head);
    // The empty list has no head and is the desktop itself. An Entry in front needs the same base
    // to join its name to; an empty base fails only once an Entry asks for it.
    if (!head || (!headData.empty() && static_cast<ItemKind>(headData[0]) == ItemKind::Entry)) {
        loc.base = xdg::UserDir("DESKTOP");
        loc.hasPath = !loc.base.empty();
    }
    const unsigned char* start = reinterpret_cast<const unsigned char*>(absolute);
    std::size_t index = 0;
    // Each item updates loc in place, so at the end it describes the last one: Computer, Root "/",
    // Entry "usr", Entry "share" takes base from empty to "/", "/usr" and "/usr/share". After an
    // error loc is half filled and must not be read.
    for (const ItemIdList* item = head; item; item = IDListItemAt(item, 1), ++index) {
        const auto data = IDListItemData(item);
        if (data.empty())
            return EINVAL;
        const auto kind = static_cast<ItemKind>(data[0]);
        const std::string_view name(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
        const bool first = index == 0;
        switch (kind) {
        case ItemKind::Computer:
            if (!first || !name.empty())
                return EINVAL;
            loc.place = Place::Computer;
            loc.base.clear();
            loc.hasPath = false;
            break;
        case ItemKind::Root:
            if (loc.place != Place::Computer || index != 1 || name != "/")
                return EINVAL;
            loc.place = Place::FileSystem;
            loc.base = "/";
            loc.hasPath = true;
            break;
        case ItemKind::Home:
            if (!first || !name.empty())
                return EINVAL;
            loc.place = Place::FileSystem;
            loc.base = xdg::HomeDir();
            if (loc.base.empty())
                return ENOENT;
            loc.hasPath = true;
            break;
        case ItemKind::Trash:
            if (!first || !name.empty())
                return EINVAL;
            loc.place = Place::Trash;
            loc.base = xdg::TrashFilesDir();
            // This makes PathOfIDList answer ENOENT for the trash; the first Entry below it sets
            // the flag to true.
            loc.hasPath = false;
            break;
        case ItemKind::Entry:
            if (loc.place == Place::Computer || !IsValidEntryName(name))
                return EINVAL;
            if (loc.base.empty())
                return ENOENT;
            loc.place = Place::FileSystem;
            loc.base = Join(loc.base, name);
            loc.hasPath = true;
            break;
        default:
            return EINVAL;
        }
        loc.isItem = true;
        loc.kind = kind;
        loc.name = name;
        // Counted from the start of the whole list, so that GetDisplayNameOf can turn it into an
        // offset within the relative part. The 1 steps over the kind byte.
        loc.nameOffset = static_cast<std::size_t>(data.data() + 1 - start);
    }
    return kShellOk;
}

std::string ItemData(ItemKind kind, std::string_view name)
{
    std::string data(1, static_cast<char>(kind));
    data.append(name);
    return data;
}

UniqueIdList ListOf(const std::vector<std::string>& items)
{
    std::vector<std::string_view> views(items.begin(), items.end());
    return UniqueIdList::FromItems(views);
}

// Appends the Entry items of a relative path under base and checks that the
// object exists. ".." climbs lexically; climbing out of base is refused
// unless base is the root, where it stays.
ShellResult AppendPath(const std::string& base, std::string_view path, std::vector<std::string>& items)
{
    const std::size_t fixed = items.size();
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part.find('\0') != std::string_view::npos)
            return EINVAL;
        // With base "/usr", "a/../b" leaves just b, while "../b" has nothing to drop and is
        // refused. Links are not consulted, so the result can differ from what the kernel would
        // open.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            else if (base != "/")
                return EINVAL;
            continue;
        }
        parts.push_back(part);
    }
    std::string full = base;
    for (std::string_view part : parts) {
        full = Join(full, part);
        items.push_back(ItemData(ItemKind::Entry, part));
    }
    // One lstat of the full path covers the components before the last as well. The last is not
    // followed, so a broken link still parses. Items added before a failure stay in the vector,
    // which both callers then discard.
    if (items.size() > fixed) {
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0)
            return errno;
    }
    return kShellOk;
}

// A known type needs no system call. Links, and entries whose file system reports no type, go to
// fstatat, which follows links: one to a folder counts as a folder, a broken one does not.
bool EntryIsFolder(int dirFd, const platform::DirEntry& entry) noexcept
{
    if (entry.type == DT_DIR)
        return true;
    if (entry.type != DT_LNK && entry.type != DT_UNKNOWN)
        return false;
    struct stat st {};
    return ::fstatat(dirFd, entry.name, &st, AT_NO_AUTOMOUNT) == 0 && S_ISDIR(st.st_mode);
}

// Yields the virtual items first, then the directory's entries in the order they are read. Each
// call to Next goes on where the last one stopped, and without a directory the enumeration simply
// ends after the virtual items.
class ListEnumerator final : public IdEnumerator {
public:
    ListEnumerator(std::vector<std::string> leading, platform::UniqueFd dir, std::uint32_t flags)
        : leading_(std::move(leading)), dir_(std::move(dir)), flags_(flags)
    {
        if (dir_)
            reader_ = std::make_unique<platform::DirReader>(dir_.get());
    }

    ShellResult Next(UniqueIdList& item) override
    {
        item.reset();
        const bool folders = flags_ & SHCONTF_FOLDERS;
        while (next_ < leading_.size()) {
            const std::string& data = leading_[next_++];
            if (!folders)
                continue; // the virtual items are all folders
            const std::string_view view = data;
            item = UniqueIdList::FromItems(std::span(&view, 1));
            return item ? kShellOk : ENOMEM;
        }
        if (!reader_)
            return kShellFalse;
        platform::DirEntry entry;
        while (reader_->Next(entry)) {
            const std::string_view name = entry.name;
            if (!(flags_ & SHCONTF_INCLUDEHIDDEN) && name.front() == '.')
                continue;
            const bool nonFolders = flags_ & SHCONTF_NONFOLDERS;
            // With both flags set the type does not matter, which saves a stat for each link. With
            // neither set, no entry passes.
            if (!folders || !nonFolders) {
                const bool isFolder = EntryIsFolder(dir_.get(), entry);
                if ((isFolder && !folders) || (!isFolder && !nonFolders))
                    continue;
            }
            item = MakeItem(ItemKind::Entry, name);
            return item ? kShellOk : ENOMEM;
        }
        // A read error is reported in place of the end, so that a listing cut short is not taken
        // for a complete one.
        return reader_->error() ? reader_->error() : kShellFalse;
    }

private:
    std::vector<std::string> leading_;
    std::size_t next_ = 0;
    // Declared before reader_ and therefore destroyed after it: the reader works on this
    // descriptor.
    platform::UniqueFd dir_;
    std::unique_ptr<platform::DirReader> reader_;
    std::uint32_t flags_;
};

class NamespaceFolder final : public ShellFolder {
public:
    NamespaceFolder(UniqueIdList absolute, Location loc) : absolute_(std::move(absolute)), loc_(std::move(loc))
    {
        loc_.name = {}; // pointed into a list we do not keep
    }

    // Collects item strings first and packs them at the end, so result stays null on every error.
    ShellResult ParseDisplayName(WindowHandle, std::string_view name, UniqueIdList& result) const override
    {
        result.reset();
        if (name.empty())
            return EINVAL;
        std::vector<std::string> items;
        ShellResult rc = kShellOk;
        switch (loc_.place) {
        case Place::Desktop:
            // The fixed names are tested before the relative case, which would look for them in
            // the desktop folder. "/usr/share" becomes Computer, Root "/", Entry "usr", Entry
            // "share".
            if (name == kComputerParseName) {
                items.push_back(ItemData(ItemKind::Computer, {}));
            } else if (name.substr(0, kTrashParseName.size()) == kTrashParseName) {
                items.push_back(ItemData(ItemKind::Trash, {}));
                rc = AppendPath(xdg::TrashFilesDir(), name.substr(kTrashParseName.size()), items);
            } else if (name.front() == '/') {
                items.push_back(ItemData(ItemKind::Computer, {}));
                items.push_back(ItemData(ItemKind::Root, "/"));
                rc = AppendPath("/", name, items);
            } else if (const std::string base = Base(); base.empty()) {
                rc = ENOENT;
            } else {
                rc = AppendPath(base, name, items);
            }
            break;
        case Place::Computer:
            if (name.front() != '/')
                return ENOENT;
            // The Computer item is left out here, because the list is relative to this folder; the
            // desktop branch includes it.
            items.push_back(ItemData(ItemKind::Root, "/"));
            rc = AppendPath("/", name, items);
            break;
        case Place::Trash:
        case Place::FileSystem:
            if (name.front() == '/')
                return EINVAL;
            if (loc_.base.empty())
                return ENOENT;
            rc = AppendPath(loc_.base, name, items);
            break;
        }
        if (rc != kShellOk)
            return rc;
        if (items.empty())
            return EINVAL; // "." names the folder itself, which no relative list can
        result = ListOf(items);
        return result ? kShellOk : ENOMEM;
    }

    ShellResult BindToObject(const ItemIdList* relative, ShellFolderRef& result) const override
    {
        result.reset();
        if (GetIDListCount(relative) == 0)
            return EINVAL;
        UniqueIdList absolute(CombineIDLists(absolute_.get(), relative));
        if (!absolute)
            return ENOMEM;
        Location loc;
        if (const ShellResult rc = Resolve(absolute.get(), loc); rc != kShellOk)
            return rc;
        // The computer and the trash bind without a look at the disk, since a missing trash folder
        // just means no entries. stat follows links, so a link to a folder can be bound.
        if (loc.place == Place::FileSystem) {
            struct stat st {};
            if (::stat(loc.base.c_str(), &st) != 0)
                return errno;
            if (!S_ISDIR(st.st_mode))
                return ENOTDIR;
        }
        result = std::make_shared<NamespaceFolder>(std::move(absolute), std::move(loc));
        return kShellOk;
    }

    ShellResult EnumObjects(WindowHandle, std::uint32_t flags, std::unique_ptr<IdEnumerator>& result) const override
    {
        result.reset();
        std::vector<std::string> leading;
        platform::UniqueFd dir;
        switch (loc_.place) {
        case Place::Desktop:
            leading.push_back(ItemData(ItemKind::Computer, {}));
            if (IsDirectory(xdg::HomeDir()))
                leading.push_back(ItemData(ItemKind::Home, {}));
            leading.push_back(ItemData(ItemKind::Trash, {}));
            // A desktop without its folder still has its virtual items.
            if (const std::string base = Base(); !base.empty())
                dir.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            break;
        case Place::Computer:
            leading.push_back(ItemData(ItemKind::Root, "/"));
            break;
        case Place::Trash:
            // An empty trash may not have its folder yet.
            if (!loc_.base.empty())
                dir = platform::OpenDirectory(AT_FDCWD, loc_.base.c_str());
            break;
        case Place::FileSystem:
            // The folder itself may be a link (a desktop entry, the home), so
            // it is opened the way a path is, following links.
            dir.reset(::open(loc_.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // Unlike the desktop and the trash, a plain folder that cannot be opened is an error;
            // it would otherwise look empty.
            if (!dir)
                return errno;
            break;
        }
        result = std::make_unique<ListEnumerator>(std::move(leading), std::move(dir), flags);
        return kShellOk;
    }

    // attributes comes in as the mask of bits asked for and leaves with those that hold. For a
    // real folder named ".cache" the bits are 0x70080000, so the mask SFGAO_FOLDER | SFGAO_LINK
    // returns SFGAO_FOLDER. On an error it stays unchanged.
    ShellResult GetAttributesOf(const ItemIdList* item, std::uint32_t& attributes) const override
    {
        Location loc;
        UniqueIdList combined;
        if (const ShellResult rc = ResolveChild(item, combined, loc); rc != kShellOk)
            return rc;
        std::uint32_t bits = 0;
        if (!loc.isItem) {
            bits = SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_HASSUBFOLDER;
        } else {
            switch (loc.kind) {
            case ItemKind::Computer:
                bits = SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_HASSUBFOLDER;
                break;
            case ItemKind::Trash:
                bits = SFGAO_FOLDER;
                break;
            case ItemKind::Root:
            case ItemKind::Home:
            case ItemKind::Entry: {
                struct stat st {};
                if (::lstat(loc.base.c_str(), &st) != 0)
                    return errno;
                bits = SFGAO_FILESYSTEM;
                if (S_ISLNK(st.st_mode)) {
                    bits |= SFGAO_LINK;
                    // The first call describes the link, this one its target, so a link to a
                    // folder carries both SFGAO_LINK and SFGAO_FOLDER. After a failure the mode is
                    // set again, because the contents of st cannot be relied on.
                    if (::stat(loc.base.c_str(), &st) != 0)
                        st.st_mode = S_IFLNK; // a broken link is a file
                }
                if (S_ISDIR(st.st_mode))
                    bits |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
                // Resolve refuses empty names, so front() has a character to read.
                if (loc.kind == ItemKind::Entry && loc.name.front() == '.')
                    bits |= SFGAO_HIDDEN;
                break;
            }
            }
        }
        attributes &= bits;
        return kShellOk;
    }

    // The name comes from the list alone and the item is not looked up on disk, so a deleted file
    // still has one. Home's parsing name is its path, which parses back through the root and not
    // to a Home item.
    ShellResult GetDisplayNameOf(const ItemIdList* item, std::uint32_t flags, StrRet& name) const override
    {
        Location loc;
        UniqueIdList combined;
        if (const ShellResult rc = ResolveChild(item, combined, loc); rc != kShellOk)
            return rc;
        name = StrRet{};
        const bool parsing = flags & SHGDN_FORPARSING;
        const bool inFolder = flags & SHGDN_INFOLDER;
        if (!loc.isItem) {
            if (parsing && !loc.hasPath)
                return ENOENT;
            name.text = parsing ? loc.base : "Desktop";
            return kShellOk;
        }
        switch (loc.kind) {
        case ItemKind::Computer:
            name.text = parsing ? std::string(kComputerParseName) : "Computer";
            break;
        case ItemKind::Trash:
            name.text = parsing ? std::string(kTrashParseName) : "Trash";
            break;
        case ItemKind::Root:
            name.text = parsing ? "/" : "File System";
            break;
        case ItemKind::Home:
            name.text = parsing ? loc.base : "Home";
            break;
        case ItemKind::Entry:
            if (parsing && !inFolder) {
                name.text = loc.base;
            } else if (parsing) {
                // The exact bytes, read straight out of the item.
                name.kind = StrRet::Kind::Offset;
                // The offset was counted in the combined list, but the caller holds only the
                // relative one. With a folder list of 12 bytes, terminator included, the relative
                // part begins at byte 10, so a name found at 13 gets offset 3.
                name.offset = loc.nameOffset - (GetIDListSize(absolute_.get()) - 2);
                name.length = loc.name.size();
            } else {
                name.text = DisplayText(loc.name);
            }
            break;
        }
        return kShellOk;
    }

    // Orders by raw bytes, kind byte first, so Computer ('C') sorts before entries ('F') and those
    // before Home ('H'). A result of 0 means the same list and not merely the same file: the home
    // folder reached through Home and through the root compares as different.
    int CompareIDs(std::intptr_t, const ItemIdList* a, const ItemIdList* b) const override
    {
        if (!a || !b)
            return a == b ? 0 : (a ? 1 : -1);
        for (std::size_t i = 0;; ++i) {
            // The end of a list is told apart from an item without data, so
            // a damaged item never passes for the end of its list.
            const ItemIdList* x = IDListItemAt(a, i);
            const ItemIdList* y = IDListItemAt(b, i);
            // A list that runs out first sorts before its continuation, so a folder precedes its
            // contents.
            if (!x || !y)
                return !x == !y ? 0 : (!x ? -1 : 1);
            const auto dx = IDListItemData(x);
            const auto dy = IDListItemData(y);
            const std::size_t common = std::min(dx.size(), dy.size());
            if (const int c = std::memcmp(dx.data(), dy.data(), common); c != 0)
                return c < 0 ? -1 : 1;
            // With equal leading bytes the shorter item goes first: "Fab" precedes "Fabc".
            if (dx.size() != dy.size())
                return dx.size() < dy.size() ? -1 : 1;
        }
    }

    ShellResult GetFindData(const ItemIdList* item, FindData& data) const override
    {
        Location loc;
        UniqueIdList combined;
        if (const ShellResult rc = ResolveChild(item, combined, loc); rc != kShellOk)
            return rc;
        if (!loc.isItem || (loc.kind != ItemKind::Entry && loc.kind != ItemKind::Home))
            return EINVAL;
        struct stat st {};
        // A link is described as itself: isDirectory is false even when it leads to a folder,
        // unlike SFGAO_FOLDER in GetAttributesOf.
        if (::lstat(loc.base.c_str(), &st) != 0)
            return errno;
        data = FindData{};
        // The Home item carries no name, so the last path component stands in: "/home/user" gives
        // "user".
        if (loc.kind == ItemKind::Entry)
            data.fileName.assign(loc.name);
        else
            data.fileName = loc.base.substr(loc.base.rfind('/') + 1);
        data.isSymlink = S_ISLNK(st.st_mode);
        data.isDirectory = S_ISDIR(st.st_mode);
        data.size = st.st_size;
        data.modified = st.st_mtime;
        return kShellOk;
    }

private:
    // The desktop's folder is looked up each time, so that a changed user
    // folder setting shows at once; every other folder keeps its path.
    std::string Base() const { return loc_.place == Place::Desktop ? xdg::UserDir("DESKTOP") : loc_.base; }

    // This folder's list followed by a relative one. The name in loc points
    // into combined, which the caller keeps while it reads the name.
    ShellResult ResolveChild(const ItemIdList* relative, UniqueIdList& combined, Location& loc) const
    {
        // An absent list is refused, whereas an empty one resolves to this folder itself.
        if (!relative)
            return EINVAL;
        combined.reset(CombineIDLists(absolute_.get(), relative));
        if (!combined)
            return ENOMEM;
        return Resolve(combined.get(), loc);
    }

    UniqueIdList absolute_;
    Location loc_;
};

} // namespace

// A missing desktop folder is no failure here: Resolve just leaves hasPath false, and the virtual
// items work without it.
ShellFolderRef CreateDesktopFolder(ShellResult& error)
{
    error = kShellOk;
    if (xdg::HomeDir().empty()) {
        error = ENOENT;
        return nullptr;
    }
    UniqueIdList empty = UniqueIdList::Empty();
    Location loc;
    // When the empty list is null, Resolve does not run and error is still 0, which the next line
    // turns into ENOMEM.
    if (!empty || (error = Resolve(empty.get(), loc)) != kShellOk) {
        error = error ? error : ENOMEM;
        return nullptr;
    }
    return std::make_shared<NamespaceFolder>(std::move(empty), std::move(loc));
}

// Builds the path from the items alone; whether it exists is not checked. After an error path is
// empty.
ShellResult PathOfIDList(const ItemIdList* absolute, std::string& path)
{
    path.clear();
    Location loc;
    if (const ShellResult rc = Resolve(absolute, loc); rc != kShellOk)
        return rc;
    if (!loc.hasPath)
        return ENOENT;
    path = loc.base;
    return kShellOk;
}

std::string SpecialFolderPath(TVoxShellFolder folder)
{
    // An unknown base must stay empty: joining anyway would give "/fonts", a path under the root.
    auto under = [](const std::string& base, const char* name) {
        return base.empty() ? std::string() : base + "/" + name;
    };
    switch (folder) {
    case SF_DESKTOPDIRECTORY:
        return xdg::UserDir("DESKTOP");
    case SF_PERSONAL:
        return xdg::UserDir("DOCUMENTS");
    case SF_MYPICTURES:
        return xdg::UserDir("PICTURES");
    case SF_TEMPLATES:
        return xdg::UserDir("TEMPLATES");
    case SF_APPDATA:
        return xdg::ConfigHome();
    case SF_LOCAL_APPDATA:
        return xdg::DataHome();
    case SF_FONTS:
        return under(xdg::DataHome(), "fonts");
    case SF_PROGRAMS:
        return under(xdg::DataHome(), "applications");
    case SF_STARTUP:
        return under(xdg::ConfigHome(), "autostart");
    case SF_COMMON_PROGRAMS:
        return "/usr/share/applications";
    case SF_COMMON_STARTUP:
        return "/etc/xdg/autostart";
    default:
        return {};
    }
}

// Real folders are spelled from the computer and the root, even those inside the home, so they
// compare equal to lists parsed from their absolute path. SF_DESKTOP is the empty list, whereas
// SF_DESKTOPDIRECTORY gives the folder behind it in that long form.
ShellResult SpecialFolderLocation(TVoxShellFolder folder, UniqueIdList& result)
{
    result.reset();
    std::vector<std::string> items;
    switch (folder) {
    case SF_DESKTOP:
        result = UniqueIdList::Empty();
        return result ? kShellOk : ENOMEM;
    case SF_FILESYSTEMFOLDER:
    case SF_DRIVES:
        items.push_back(ItemData(ItemKind::Computer, {}));
        break;
    case SF_BITBUCKET:
        items.push_back(ItemData(ItemKind::Trash, {}));
        break;
    default: {
        const std::string path = SpecialFolderPath(folder);
        if (path.empty() || !IsDirectory(path))
            return ENOENT;
        items.push_back(ItemData(ItemKind::Computer, {}));
        items.push_back(ItemData(ItemKind::Root, "/"));
        if (const ShellResult rc = AppendPath("/", path, items); rc != kShellOk)
            return rc;
        break;
    }
    }
    result = ListOf(items);
    return result ? kShellOk : ENOMEM;
}

std::string DisplayText(std::string_view bytes)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            text += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF do not decode.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            text.append(bytes.substr(i, len));
            i += len;
        } else {
            text += kReplacement;
            ++i;
        }
    }
    return text;
}

// Packs the name unchecked; Resolve checks it when the list is used. data must live until
// FromItems returns, as view only refers to it.
UniqueIdList MakeItem(ItemKind kind, std::string_view name)
{
    const std::string data = ItemData(kind, name);
    const std::string_view view = data;
    return UniqueIdList::FromItems(std::span(&view, 1));
}

} // namespace densora::shell
