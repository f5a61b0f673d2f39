#pragma once
// Path routines of the shell components: drive parts and roots, lists to
// paths and back, special folders, links, error texts and file patterns.
// Paths are the file system's exact bytes with "/" as separator.
#include "shell/IdList.h"
#include "shell/ShellFolder.h"
#include "shell/SpecialFolder.h"

#include <string>
#include <string_view>
#include <vector>

namespace densora::shell {

inline constexpr char kPathDelimiter = '/';

// The list of names handed to the selection.
using TFileNames = std::vector<std::string>;

// The rules of "\"-separated paths with drive letters and UNC shares, kept
// as plain functions for data that comes from such systems.
namespace winpath {
// "C:" for "C:\x"; "\\server\share" for "\\server\share\dir"; else empty.
[[nodiscard]] std::string_view DrivePart(std::string_view path) noexcept;
[[nodiscard]] bool IsDriveRoot(std::string_view path) noexcept;
} // namespace winpath

// The same rules for this system: no path has a drive part, so "/" is the
// one root.
[[nodiscard]] std::string_view DrivePart(std::string_view path) noexcept;
[[nodiscard]] bool IsDriveRoot(std::string_view path) noexcept;

// The path of an absolute list; empty for an absent list or an object
// without one (the computer, the trash).
[[nodiscard]] std::string GetPathFromIDList(const ItemIdList* list);
// Whether the list lies under the network neighbourhood (this system has
// none, so never).
[[nodiscard]] bool IsInNetwork(const ItemIdList* list);
// A root exists when something can be listed in it; any other path when it
// exists itself (a dangling link included).
[[nodiscard]] bool ObjectExists(const std::string& path);
// The target of a symbolic link, made absolute against the link's folder;
// empty when path is no link.
[[nodiscard]] std::string ResolveShellLink(const std::string& path);
// The text of a display name; an offset outside the list gives empty.
[[nodiscard]] std::string StrRetToString(const ItemIdList* list, const StrRet& name);
// The system's text for an errno code; empty when it has none.
[[nodiscard]] std::string SystemErrorText(int code);
// One pattern with "*" and "?", without regard to case; the pattern "*.*"
// exactly matches names that contain a ".".
[[nodiscard]] bool MatchesFileSpec(std::string_view name, std::string_view pattern);

// A name parsed in folder (null: the desktop). The empty name gives the
// computer's absolute list. Absent when the name does not parse; the
// thread's last shell error is then the folder's result.
[[nodiscard]] UniqueIdList GetIDListFromPath(const ShellFolder* folder, std::string_view name);
[[nodiscard]] ShellResult GetLastShellError() noexcept;
void SetLastShellError(ShellResult error) noexcept;

// SF_DESKTOP gives the empty list, SF_FILESYSTEMFOLDER the computer's; a
// folder this system lacks gives the absent list.
[[nodiscard]] UniqueIdList GetSpecialFolderIDList(TVoxShellFolder folder);
// The first special folder (from SF_BITBUCKET on) whose list names the same
// object; SF_FILESYSTEMFOLDER when none does, or for an absent list.
[[nodiscard]] TVoxShellFolder SpecialFolderOfIDList(const ItemIdList* list);

} // namespace densora::shell
