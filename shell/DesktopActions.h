#pragma once
// What the shell's context menu and the window do to an entry on the desktop:
// file URIs, the freedesktop trash, renaming, the applications that open a
// type, and starting programs. Every path is the entry's exact bytes; nothing
// here goes through a displayed caption, so a name with a newline or bytes
// that are not UTF-8 is handled like any other.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace densora::shell {

// "file://" + the path with every byte outside the unreserved set and "/"
// percent-encoded (upper-case hex), as file managers expect on the clipboard.
[[nodiscard]] std::string FileUri(std::string_view path);

// The folder part of a path, with its trailing "/" ("/" for "/x").
[[nodiscard]] std::string ContainingFolder(std::string_view path);

// Why a new name cannot be given, or empty when it can: empty, ".", "..",
// a "/" or a NUL inside.
[[nodiscard]] std::string CheckNewName(std::string_view name);
// Renames folder/oldName to folder/newName without ever replacing an entry
// (renameat2 with RENAME_NOREPLACE). False with the reason in why.
bool RenameEntry(const std::string& folder, const std::string& oldName, const std::string& newName, std::string& why);

// Whether the entry can go to the trash of its volume (GIO's can-trash).
[[nodiscard]] bool CanTrash(const std::string& path);
// Moves the entry to the freedesktop trash ($XDG_DATA_HOME/Trash or the
// volume's own). False with the reason in why.
bool TrashEntry(const std::string& path, std::string& why);
// Deletes the entry for good (a folder with everything below it; links are
// removed, never followed). False with the reason in why.
bool DeleteEntry(const std::string& path, std::string& why);

// An application the desktop knows for a type.
struct DesktopApp final {
    std::string id;   // the desktop file's id, "org.gnome.gedit.desktop"
    std::string name; // its display name
    bool isDefault = false;
};
// The entry's MIME type ("inode/directory" for folders), from GIO.
[[nodiscard]] std::string ContentTypeOf(const std::string& path);
// The type's readable description ("plain text document"); the type itself
// when GIO has none.
[[nodiscard]] std::string ContentTypeDescription(const std::string& contentType);
// The applications for the type, the default one first.
[[nodiscard]] std::vector<DesktopApp> AppsForType(const std::string& contentType);

// What the properties of an entry show.
struct EntryProperties final {
    std::string type;     // "Folder", "Symbolic link" or the MIME description
    std::string location; // the containing folder
    bool isFolder = false;
    bool measured = false; // size and onDisk hold figures
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    std::string compression; // "Compressed", "Not compressed" or why unknown
    std::time_t modified = 0;
    std::string owner;       // "user:group" (numbers where the names are unknown)
    std::string permissions; // "rwxr-xr-x (755)"
    std::string error;       // not empty when the entry could not be looked at
};
// The entry's own facts (a folder's sizes are left to the caller, which
// measures its tree away from the window's thread).
[[nodiscard]] EntryProperties DescribeEntry(const std::string& path);

} // namespace densora::shell
