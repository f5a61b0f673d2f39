/*
 * Converts between paths and identifier lists, tests and resolves paths, matches names against
 * patterns and keeps a last error. List lookups go through PathOfIDList, SpecialFolderLocation and
 * the shared desktop folder; when one fails, the caller gets an empty string or a null list
 * instead of a code. GetIDListFromPath also leaves its parse error in a per-thread variable, which
 * GetLastShellError reads.
 */
#include "shell/ShellPaths.h"

#include "platform/DirReader.h"
#include "platform/XdgBase.h"
#include "shell/Namespace.h"
#include "shell/ShellState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>

namespace densora::shell {

namespace {

// A successful GetIDListFromPath does not clear this, so it is meaningful only after a failure.
thread_local ShellResult t_lastShellError = kShellOk;

// Each system's rule knows only its own separator: on this system a
// backslash is an ordinary character of a name, and where the backslash
// separates, "C:/" is no root.
bool RootRule(std::string_view path, std::string_view drive, char separator) noexcept
{
    if (path.empty())
        return false;
    // With drive "C:" both "C:" and "C:\" are roots, but "C:\a" is not. With an empty drive only a
    // lone separator qualifies.
    if (path.back() == separator)
        return drive == path.substr(0, path.size() - 1);
    return drive == path;
}

// A name as code points for matching; bytes that do not decode stand for
// themselves (kept apart from every real character), so no name is lost.
std::vector<std::uint32_t> FoldedCodePoints(std::string_view text)
{
    std::vector<std::uint32_t> out;
    out.reserve(text.size());
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        wchar_t wc = 0;
        // Decoding and lower-casing follow the process's current locale.
        const std::size_t len = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2) || len == 0) {
            // The high bit lies above every Unicode code point, so byte 0xFF becomes 0x800000FF
            // and equals only itself. The state is reset because a failed mbrtowc leaves it
            // unspecified.
            out.push_back(0x80000000u | static_cast<unsigned char>(text[i]));
            state = std::mbstate_t{};
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint32_t>(std::towlower(static_cast<std::wint_t>(wc))));
        i += len;
    }
    return out;
}

// A NUL byte cannot be part of a name, and the system call would stop at
// it and look at a shorter path than the one asked about.
bool HasNul(std::string_view path) noexcept
{
    return path.find('\0') != std::string_view::npos;
}

// Remembers only the latest star. On a mismatch that star takes one more character and matching
// resumes behind it: for "ab.b" against "*b" it ends up covering "ab.".
bool WildcardMatch(const std::vector<std::uint32_t>& name, const std::vector<std::uint32_t>& pattern)
{
    std::size_t n = 0, p = 0;
    std::size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over may match nothing, so "a" fits "a**".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

namespace winpath {

// Returns a view into path: "C:\a" gives "C:", and "\\server\share\dir" gives "\\server\share".
std::string_view DrivePart(std::string_view path) noexcept
{
    if (path.size() >= 2 && path[1] == ':')
        return path.substr(0, 2);
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
        const std::size_t afterServer = path.find('\\', 2);
        if (afterServer == std::string_view::npos)
            return path;
        const std::size_t afterShare = path.find('\\', afterServer + 1);
        return afterShare == std::string_view::npos ? path : path.substr(0, afterShare);
    }
    return {};
}

bool IsDriveRoot(std::string_view path) noexcept
{
    return RootRule(path, DrivePart(path), '\\');
}

} // namespace winpath

std::string_view DrivePart(std::string_view) noexcept
{
    return {};
}

bool IsDriveRoot(std::string_view path) noexcept
{
    return RootRule(path, DrivePart(path), kPathDelimiter);
}

std::string GetPathFromIDList(const ItemIdList* list)
{
    std::string path;
    if (!list || PathOfIDList(list, path) != kShellOk)
        return {};
    return path;
}

bool IsInNetwork(const ItemIdList* list)
{
    UniqueIdList network = GetSpecialFolderIDList(SF_NETWORK);
    if (!network)
        return false;
    // Only the first item is compared, so everything below the network folder counts as well.
    UniqueIdList first(CopyIDListItem(list, 0));
    return DesktopFolder()->CompareIDs(0, first.get(), network.get()) == 0;
}

bool ObjectExists(const std::string& path)
{
    if (path.empty() || HasNul(path))
        return false;
    // The root counts as existing only if it can be opened and yields an entry.
    if (IsDriveRoot(path)) {
        platform::UniqueFd dir = platform::OpenDirectory(AT_FDCWD, path.c_str());
        if (!dir)
            return false;
        auto reader = std::make_unique<platform::DirReader>(dir.get());
        platform::DirEntry entry;
        return reader->Next(entry);
    }
    struct stat st {};
    // With a trailing slash lstat would follow a link; stripped, the link itself is tested, so a
    // broken one exists.
    return ::lstat(platform::StripTrailingSlashes(path).c_str(), &st) == 0;
}

std::string ResolveShellLink(const std::string& path)
{
    const std::string link = platform::StripTrailingSlashes(path);
    if (link.empty() || HasNul(link))
        return {};
    std::string target(PATH_MAX, '\0');
    const ssize_t len = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without saying so, so a completely filled buffer is refused.
    if (len <= 0 || static_cast<std::size_t>(len) >= target.size())
        return {};
    target.resize(static_cast<std::size_t>(len));
    if (target.front() == kPathDelimiter)
        return target;
    const std::size_t slash = link.rfind(kPathDelimiter);
    if (slash == std::string::npos)
        return target;
    // A relative target starts from the link's folder: "/a/b" pointing to "c" gives "/a/c". Just
    // one link is resolved.
    return link.substr(0, slash + 1) + target;
}

std::string StrRetToString(const ItemIdList* list, const StrRet& name)
{
    if (name.kind == StrRet::Kind::Text)
        return name.text;
    const auto bytes = IDListBytes(list);
    // The order of the tests keeps the subtractions from wrapping. For a list of 10 bytes the
    // limit is 8, so offset 3 allows a length of up to 5.
    if (bytes.size() < 2 || name.offset > bytes.size() - 2 || name.length > bytes.size() - 2 - name.offset)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes.data()) + name.offset, name.length);
}

std::string SystemErrorText(int code)
{
    // Filters out codes without a name, such as kShellFalse, for which strerror_r would give an
    // "Unknown error" text.
    if (!::strerrorname_np(code))
        return {};
    char buffer[1024];
    // The GNU variant may return a string of its own and leave buffer untouched, so only the
    // returned pointer is read.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    if (!text)
        return {};
    return std::string(text, ::strnlen(text, sizeof buffer - 1));
}

bool MatchesFileSpec(std::string_view name, std::string_view pattern)
{
    // A dot is required, so "readme" does not match; on Windows this pattern takes every name.
    if (pattern == "*.*")
        return name.find('.') != std::string_view::npos;
    return WildcardMatch(FoldedCodePoints(name), FoldedCodePoints(pattern));
}

ShellResult GetLastShellError() noexcept
{
    return t_lastShellError;
}

void SetLastShellError(ShellResult error) noexcept
{
    t_lastShellError = error;
}

UniqueIdList GetIDListFromPath(const ShellFolder* folder, std::string_view name)
{
    if (!folder)
        folder = DesktopFolder().get();
    // An empty name means the computer, whichever folder was passed.
    if (name.empty())
        return GetSpecialFolderIDList(SF_DRIVES);
    UniqueIdList result;
    const ShellResult rc = folder->ParseDisplayName(0, name, result);
    if (rc != kShellOk) {
        SetLastShellError(rc);
        return {};
    }
    return result;
}

UniqueIdList GetSpecialFolderIDList(TVoxShellFolder folder)
{
    if (folder == SF_DESKTOP)
        return UniqueIdList(CloneIDList(DesktopIDList()));
    UniqueIdList result;
    if (SpecialFolderLocation(folder, result) != kShellOk)
        return {};
    return result;
}

TVoxShellFolder SpecialFolderOfIDList(const ItemIdList* list)
{
    if (!list)
        return SF_FILESYSTEMFOLDER;
    const ShellFolderRef& desktop = DesktopFolder();
    // The first match wins, so where two constants share a list the lower one is returned. Each
    // round builds the special folder's list anew.
    for (int f = SF_BITBUCKET; f < kSpecialFolderCount; ++f) {
        const auto folder = static_cast<TVoxShellFolder>(f);
        UniqueIdList special = GetSpecialFolderIDList(folder);
        if (special && desktop->CompareIDs(0, list, special.get()) == 0)
            return folder;
    }
    return SF_FILESYSTEMFOLDER;
}

} // namespace densora::shell
