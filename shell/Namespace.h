#pragma once
// The Linux shell namespace:
//
//   desktop (the empty list; its path is the XDG desktop folder)
//   ├── Computer            (SF_DRIVES)
//   │   └── "/"             the one root, then path components
//   ├── Home                the home folder, then path components
//   ├── Trash               (SF_BITBUCKET) the entries of the freedesktop trash
//   └── entries of the XDG desktop folder, then path components
//
// Every item's data is one kind byte and the name's exact bytes, so a name
// that is not valid UTF-8 keeps its bytes from parse to list to path.
// Parsing names: an absolute path ("/usr/share") from the desktop or the
// computer; a relative path ("a/b") in any file-system folder (and from the
// desktop, relative to the desktop folder); "computer:///" and "trash:///…"
// from the desktop.
#include "shell/ShellFolder.h"
#include "shell/SpecialFolder.h"

#include <string>
#include <string_view>

namespace densora::shell {

enum class ItemKind : unsigned char {
    Computer = 'C',
    Root = 'R',
    Home = 'H',
    Trash = 'T',
    Entry = 'F', // a file, folder or link with a name of its own
};

// The desktop folder; null (error set) when the user's home cannot be found,
// without which the desktop has nothing to stand on.
[[nodiscard]] ShellFolderRef CreateDesktopFolder(ShellResult& error);

// The file-system path of an absolute list: kShellOk and the path, an errno
// code when the list is malformed or names something without a path (the
// computer, the trash itself). The desktop's path is its folder's.
[[nodiscard]] ShellResult PathOfIDList(const ItemIdList* absolute, std::string& path);

// The absolute list of a special folder; ENOENT when this system has no such
// folder or it does not exist.
[[nodiscard]] ShellResult SpecialFolderLocation(TVoxShellFolder folder, UniqueIdList& result);
// The path a special folder maps to; empty when there is none. The virtual
// ones (desktop, computer, trash) answer with their own texts' path: empty.
[[nodiscard]] std::string SpecialFolderPath(TVoxShellFolder folder);

// A name's bytes as display text: valid UTF-8 passes unchanged, every byte
// that does not decode shows as U+FFFD.
[[nodiscard]] std::string DisplayText(std::string_view bytes);

// One item of the namespace's own layout: kind byte + name.
[[nodiscard]] UniqueIdList MakeItem(ItemKind kind, std::string_view name);

} // namespace densora::shell
