#pragma once
// The shell namespace as the shell components see it: folders that parse
// names into identifier lists, list their children, bind to subfolders and
// describe items. Failures come back as values: 0 is success, kShellFalse is
// the end of an enumeration, anything else an errno code.
#include "shell/IdList.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace densora::shell {

using ShellResult = int;
inline constexpr ShellResult kShellOk = 0;
inline constexpr ShellResult kShellFalse = -1;

// A window that owns anything the shell shows; 0 for none.
using WindowHandle = std::uintptr_t;

// Attribute bits with the platform's values.
inline constexpr std::uint32_t SFGAO_CANRENAME = 0x00000010;
inline constexpr std::uint32_t SFGAO_CANDELETE = 0x00000020;
inline constexpr std::uint32_t SFGAO_LINK = 0x00010000;
inline constexpr std::uint32_t SFGAO_READONLY = 0x00040000;
inline constexpr std::uint32_t SFGAO_HIDDEN = 0x00080000;
inline constexpr std::uint32_t SFGAO_FILESYSANCESTOR = 0x10000000;
inline constexpr std::uint32_t SFGAO_FOLDER = 0x20000000;
inline constexpr std::uint32_t SFGAO_FILESYSTEM = 0x40000000;
inline constexpr std::uint32_t SFGAO_HASSUBFOLDER = 0x80000000;

// Display name kinds.
inline constexpr std::uint32_t SHGDN_NORMAL = 0x0000;
inline constexpr std::uint32_t SHGDN_INFOLDER = 0x0001;
inline constexpr std::uint32_t SHGDN_FORPARSING = 0x8000;

// Enumeration flags.
inline constexpr std::uint32_t SHCONTF_FOLDERS = 0x0020;
inline constexpr std::uint32_t SHCONTF_NONFOLDERS = 0x0040;
inline constexpr std::uint32_t SHCONTF_INCLUDEHIDDEN = 0x0080;

// A display name: either text of its own, or a run of bytes inside the
// relative list it describes (so an exact name needs no copy until it is
// asked for); StrRetToString reads it with that same list.
struct StrRet final {
    enum class Kind {
        Text,
        Offset
    };
    Kind kind = Kind::Text;
    std::string text;
    std::size_t offset = 0; // from the start of the list, its first count included
    std::size_t length = 0;
};

// The find data of a file-system item.
struct FindData final {
    std::string fileName; // the exact bytes of the name
    bool isDirectory = false;
    bool isSymlink = false;
    std::int64_t size = 0;
    std::time_t modified = 0;
};

class IdEnumerator {
public:
    virtual ~IdEnumerator() = default;
    // kShellOk with a new one-item list, kShellFalse at the end, or an error.
    [[nodiscard]] virtual ShellResult Next(UniqueIdList& item) = 0;
};

class ShellFolder {
public:
    virtual ~ShellFolder() = default;

    // A list relative to this folder (absolute for the desktop).
    [[nodiscard]] virtual ShellResult ParseDisplayName(WindowHandle owner, std::string_view name,
                                                       UniqueIdList& result) const = 0;
    // The folder that a relative list names.
    [[nodiscard]] virtual ShellResult BindToObject(const ItemIdList* relative,
                                                   std::shared_ptr<const ShellFolder>& result) const = 0;
    [[nodiscard]] virtual ShellResult EnumObjects(WindowHandle owner, std::uint32_t flags,
                                                  std::unique_ptr<IdEnumerator>& result) const = 0;
    // The bits under the mask in attributes, for one relative item.
    [[nodiscard]] virtual ShellResult GetAttributesOf(const ItemIdList* item, std::uint32_t& attributes) const = 0;
    [[nodiscard]] virtual ShellResult GetDisplayNameOf(const ItemIdList* item, std::uint32_t flags,
                                                       StrRet& name) const = 0;
    // Negative, 0 (the same object) or positive, item by item on the exact
    // bytes; the absent list sorts before every present one.
    [[nodiscard]] virtual int CompareIDs(std::intptr_t how, const ItemIdList* a, const ItemIdList* b) const = 0;
    // Find data of one relative item; an error where the item is not a file
    // or folder of its own (the computer, the root, the trash).
    [[nodiscard]] virtual ShellResult GetFindData(const ItemIdList* item, FindData& data) const = 0;
};

using ShellFolderRef = std::shared_ptr<const ShellFolder>;

} // namespace densora::shell
