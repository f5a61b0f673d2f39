#include "shell/ZandorCore.h"

#include "platform/XdgBase.h"
#include "shell/ShellState.h"

#include <cerrno>

namespace densora::shell {

namespace {

// SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN
constexpr std::uint32_t kEnumFlags = 0xE0;

// An empty path stays empty, since it stands for an object without a path and must not turn into
// the root "/".
std::string WithTrailingDelimiter(std::string path)
{
    if (!path.empty() && path.back() != kPathDelimiter)
        path += kPathDelimiter;
    return path;
}

// Folds only ASCII letters, independent of the locale: "Recycled" passes, "Recycl" is too short.
bool StartsWithUpperRecycle(const std::string& name)
{
    static constexpr std::string_view kRecycle = "RECYCLE";
    if (name.size() < kRecycle.size())
        return false;
    for (std::size_t i = 0; i < kRecycle.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != kRecycle[i])
            return false;
    }
    return true;
}

} // namespace

TZandorCore::TZandorCore() : TZandorCore(DesktopFolder()) {}

// The empty name parses to the computer's list, so a new component has a folder from the start.
TZandorCore::TZandorCore(ShellFolderRef desktop) : desktop_(std::move(desktop))
{
    SetFolder(std::string());
}

TZandorCore::~TZandorCore() = default;

std::string TZandorCore::Filter() const
{
    if (patterns_.empty())
        return "*";
    std::string text;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (i)
            text += ';';
        text += patterns_[i];
    }
    return text;
}

// No patterns means no restriction, which is why "" and "*" store nothing and Filter() answers "*"
// for both.
void TZandorCore::SetFilter(const std::string& value)
{
    patterns_.clear();
    if (value.empty() || value == "*")
        return;
    // The added ";" lets the loop close the last pattern like the others: "*.cpp;*.h" is cut at 5
    // and 9 into "*.cpp" and "*.h". A value already ending in ";" yields no extra pattern, but
    // "a;;b" keeps an empty one.
    std::string rest = value;
    if (rest.back() != ';')
        rest += ';';
    std::size_t start = 0;
    for (std::size_t semi = rest.find(';'); semi != std::string::npos; semi = rest.find(';', start)) {
        patterns_.push_back(rest.substr(start, semi - start));
        start = semi + 1;
    }
}

// Only a folder whose list has exactly two items is tried as a link. The target replaces just the
// path; the ID list and the bound folder stay as they were.
std::string TZandorCore::Folder()
{
    if (GetIDListCount(folderIDList_.get()) == 2 && !folderPath_.empty()) {
        const std::string target = ResolveShellLink(folderPath_);
        if (!target.empty())
            folderPath_ = WithTrailingDelimiter(target);
    }
    return folderPath_;
}

void TZandorCore::SetFolder(const std::string& value)
{
    // Names on this system differ by case, so only the very same bytes mean
    // the same folder.
    if (!value.empty() && value == Folder())
        return;
    std::string oldPath = std::move(folderPath_);
    folderPath_ = value;
    // Parsing comes before any change to the lists, so a name that does not parse only needs the
    // old path put back.
    UniqueIdList list = GetIDListFromPath(nullptr, value);
    if (!list) {
        folderPath_ = std::move(oldPath);
        throw EZandorError(SystemErrorText(ENOENT) + "\r\n" + value);
    }
    folderPath_ = WithTrailingDelimiter(folderPath_);
    SetFolderIDList(list.get());
}

void TZandorCore::SetFolderIDList(const ItemIdList* list)
{
    if (list && list == folderIDList_.get())
        DropEnumerator();
    else
        folderIDList_.reset();
    if (!list)
        return;

    ShellFolderRef folder;
    UniqueIdList copy;
    if (desktop_->CompareIDs(0, list, DesktopIDList()) == 0) {
        folder = desktop_;
        copy.reset(CloneIDList(DesktopIDList()));
    } else {
        const ShellResult rc = desktop_->BindToObject(list, folder);
        if (rc != kShellOk || !folder)
            throw EZandorError("Zandor.SetFolderIDList: Desktop.BindToObject: Could not get IShellFolder interface. (" +
                               SystemErrorText(rc != kShellOk ? rc : ENOTDIR) + ")");
        copy.reset(CloneIDList(list));
    }
    if (!copy)
        throw std::bad_alloc();

    folderShellFolder_ = std::move(folder);
    DropEnumerator();
    folderIDList_ = std::move(copy);
    SetObjectIDList(nullptr);
    folderPath_ = WithTrailingDelimiter(GetPathFromIDList(folderIDList_.get()));
}

// Steps up one level: the folder becomes its own parent's current object. On the desktop, which
// has no parent, the desktop is simply selected again.
bool TZandorCore::SelectFolderItself()
{
    SetAbsoluteIDList(folderIDList_.get());
    return true;
}

void TZandorCore::SetObjectIDList(const ItemIdList* list)
{
    // The copy is made before anything is released, since list may point into objectIDList_ or
    // absoluteIDList_. Null clears the object.
    UniqueIdList copy(CloneIDList(list));
    if (list && !copy)
        throw std::bad_alloc();
    absoluteIDList_.reset();
    objectIDList_ = std::move(copy);
}

// Builds the list on first request and keeps it until SetObjectIDList drops it. With no object
// selected it is a copy of the folder's list.
const ItemIdList* TZandorCore::GetAbsoluteIDList()
{
    // Without a folder list there is nothing to put an object under; a
    // relative list must never pass for an absolute one.
    if (!absoluteIDList_ && folderIDList_) {
        if (objectIDList_)
            absoluteIDList_.reset(CombineIDLists(folderIDList_.get(), objectIDList_.get()));
        else
            absoluteIDList_.reset(CloneIDList(folderIDList_.get()));
    }
    return absoluteIDList_.get();
}

void TZandorCore::SetAbsoluteIDList(const ItemIdList* list)
{
    if (!list)
        return;
    const std::size_t n = GetIDListCount(list);
    if (n == 0) {
        SetSpecialFolder(SF_DESKTOP);
        return;
    }
    // A list of three items splits into a folder of the first two and the object at index 2. Both
    // copies must exist before SetFolderIDList runs, because SelectFolderItself passes the very
    // list which that call frees.
    UniqueIdList parent(CopyIDListHead(list, n - 1));
    UniqueIdList item(CopyIDListItem(list, n - 1));
    if (!parent || !item)
        throw std::bad_alloc();
    SetFolderIDList(parent.get());
    SetObjectIDList(item.get());
}

// Asks the folder for the file name first and falls back to the last part of the absolute path.
std::string TZandorCore::ObjectName()
{
    if (!folderIDList_ || !objectIDList_)
        return {};
    std::string name;
    FindData data;
    if (folderShellFolder_ && folderShellFolder_->GetFindData(objectIDList_.get(), data) == kShellOk)
        name = data.fileName;
    if (name.empty()) {
        const ItemIdList* absolute = GetAbsoluteIDList();
        if (GetIDListCount(absolute) >= 2) {
            const std::string path = GetPathFromIDList(absolute);
            // For "/" this leaves "", which equals the empty drive part, so the root keeps its
            // whole path as name. "/data/x.txt" does not match and gives "x.txt". The empty check
            // keeps size() - 1 from wrapping.
            const std::string_view withoutLast = std::string_view(path).substr(0, path.empty() ? 0 : path.size() - 1);
            if (DrivePart(path) == withoutLast)
                name = path; // a root names itself
            else
                name = path.substr(path.rfind(kPathDelimiter) + 1);
        }
    }
    // The network name of a domain or server would come next; this system
    // has no network neighbourhood.
    return name;
}

void TZandorCore::SetObjectName(const std::string& value)
{
    if (value.empty()) {
        SetObjectIDList(nullptr);
        return;
    }
    // "/data//" names /data as "/data/" does; the root keeps its "/".
    const std::string v = platform::StripTrailingSlashes(value);

    if (v.find(kPathDelimiter) != std::string::npos) {
        if (IsDriveRoot(v)) {
            SetFolder(v);
            SelectFolderItself();
        } else {
            // "/data/x" is cut into the folder "/data/" and the name "x". The name holds no
            // delimiter, so the call recurses only once.
            const std::size_t cut = v.rfind(kPathDelimiter) + 1;
            SetFolder(v.substr(0, cut));
            SetObjectName(v.substr(cut));
        }
        return;
    }

    UniqueIdList list = GetIDListFromPath(folderShellFolder_.get(), v);
    SetObjectIDList(list.get());
    if (objectIDList_)
        return;

    // Names that do not parse (the virtual items) are looked for among the
    // folder's objects. Names on this system differ by case, so the bytes
    // must match exactly.
    while (NextObject()) {
        // NextObject has already made the match the current object. Dropping the enumerator makes
        // the next walk start from the beginning.
        if (GetDisplayName() == v || ObjectName() == v) {
            DropEnumerator();
            return;
        }
    }
    throw EZandorError("Error! Cannot find Object \"" + v + "\" in Folder \"" + Folder() + "\"");
}

// Falls back to ObjectName when the folder gives no display name or an empty one.
std::string TZandorCore::GetDisplayName()
{
    if (!objectIDList_ || !folderShellFolder_)
        return {};
    StrRet name;
    std::string text;
    if (folderShellFolder_->GetDisplayNameOf(objectIDList_.get(), SHGDN_NORMAL, name) == kShellOk)
        text = StrRetToString(objectIDList_.get(), name);
    return text.empty() ? ObjectName() : text;
}

WindowHandle TZandorCore::GetOwnerWindow()
{
    if (!showErrorMessages_ && enumerator_ && !IsInNetwork(GetAbsoluteIDList()))
        return 0;
    if (isLoaded_) {
        if (const WindowHandle owner = OwnerControlWindow())
            return owner;
    }
    return ApplicationWindow();
}

std::uint32_t TZandorCore::GetObjectAttributes(std::uint32_t mask) const
{
    if (!objectIDList_ || !folderShellFolder_)
        return 0;
    // bits goes in as the question and comes back as the answer; masking it again removes
    // attributes nobody asked for. A failed query returns 0 and so reads as "has none of them".
    std::uint32_t bits = mask;
    if (folderShellFolder_->GetAttributesOf(objectIDList_.get(), bits) != kShellOk)
        return 0;
    return mask & bits;
}

bool TZandorCore::NextObject()
{
    lastError_.clear();
    if (!enumerator_) {
        if (!folderShellFolder_)
            return false;
        std::unique_ptr<IdEnumerator> enumerator;
        const ShellResult rc = folderShellFolder_->EnumObjects(GetOwnerWindow(), kEnumFlags, enumerator);
        if (rc != kShellOk || !enumerator) {
            lastError_ =
                "Zandor.NextObject: the folder cannot be listed (" + SystemErrorText(rc != kShellOk ? rc : EIO) + ")";
            return false;
        }
        enumerator_ = std::move(enumerator);
    }
    for (;;) {
        try {
            UniqueIdList item;
            if (enumerator_->Next(item) != kShellOk || !item) {
                DropEnumerator();
                return false;
            }
            SetObjectIDList(item.get());

            if (fileSystemOnly_ && GetObjectAttributes(SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR) == 0) {
                bool keep = StartsWithUpperRecycle(ObjectName());
                if (!keep) {
                    const TVoxShellFolder objectFolder = GetObjectSpecialFolder();
                    const bool inNetwork = SpecialFolder() == SF_NETWORK;
                    if (objectFolder == SF_DRIVES || objectFolder == SF_NETWORK || inNetwork)
                        keep = !(inNetwork && ObjectName().empty());
                }
                if (!keep)
                    continue;
            }
            if (ObjectMatchesFilter())
                return true;
        } catch (const std::exception& e) {
            // One object that the folder fails on does not end the walk: the
            // next one is taken as it comes, without the filters; when there
            // is none, the walk is over. The caller can tell why.
            lastError_ = e.what();
            return TakeNextAfterFailure();
        }
    }
}

bool TZandorCore::TakeNextAfterFailure()
{
    UniqueIdList item;
    bool taken = false;
    try {
        taken = enumerator_ && enumerator_->Next(item) == kShellOk && item;
    } catch (const std::exception& e) {
        lastError_ = e.what(); // the walk ends here, before the folder's end
        taken = false;
    }
    if (!taken) {
        DropEnumerator();
        return false;
    }
    SetObjectIDList(item.get());
    return true;
}

TVoxShellFolder TZandorCore::SpecialFolder() const
{
    return SpecialFolderOfIDList(folderIDList_.get());
}

bool TZandorCore::SetSpecialFolder(TVoxShellFolder folder)
{
    lastError_.clear();
    if (loading_ && folder == SF_FILESYSTEMFOLDER)
        return true;
    // Choosing a special folder never throws: what could not be reached is
    // not selected, and the caller is told why.
    try {
        UniqueIdList list = GetSpecialFolderIDList(folder);
        if (!list) {
            lastError_ = "Zandor.SetSpecialFolder: there is no such special folder here (" +
                         std::to_string(static_cast<int>(folder)) + ")";
            return false;
        }
        SetFolderIDList(list.get());
        return true;
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
}

TVoxShellFolder TZandorCore::GetObjectSpecialFolder()
{
    return SpecialFolderOfIDList(GetAbsoluteIDList());
}

bool TZandorCore::ObjectIsFolder() const
{
    if (!objectIDList_)
        return false;
    if (!fileSystemOnly_)
        return GetObjectAttributes(SFGAO_FOLDER) != 0;
    // With file system objects only, a folder must also be a file system ancestor. StartShell sets
    // isOldShell to false, so both bits are needed.
    const std::uint32_t bits = GetObjectAttributes(SFGAO_FOLDER | SFGAO_FILESYSANCESTOR);
    return (bits & SFGAO_FOLDER) && (ZandorShell().isOldShell || (bits & SFGAO_FILESYSANCESTOR));
}

bool TZandorCore::ObjectMatchesFilter()
{
    // Folders pass whatever the patterns say, so "*.txt" still lists subfolders. For other objects
    // one matching pattern is enough.
    if (patterns_.empty() || ObjectIsFolder())
        return true;
    const std::string name = ObjectName();
    for (const std::string& pattern : patterns_) {
        if (MatchesFileSpec(name, pattern))
            return true;
    }
    return false;
}

} // namespace densora::shell
