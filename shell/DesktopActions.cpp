#include "shell/DesktopActions.h"

#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "platform/XdgBase.h"
#include "shell/GioOwned.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace densora::shell {

namespace {

GPtr<GFile> FileOf(const std::string& path)
{
    // GLib takes file names as the file system's own bytes.
    return GPtr<GFile>(g_file_new_for_path(path.c_str()));
}

std::string ErrnoText(int code)
{
    return std::strerror(code);
}

} // namespace

std::string FileUri(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    uri.reserve(uri.size() + path.size() * 3);
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            uri += ch;
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

std::string ContainingFolder(std::string_view path)
{
    const std::string stripped = platform::StripTrailingSlashes(std::string(path));
    const std::size_t slash = stripped.rfind('/');
    if (slash == std::string::npos)
        return "./";
    // The slash is kept: in "/a/b" it is found at index 2, so three characters remain, "/a/".
    return stripped.substr(0, slash + 1);
}

std::string CheckNewName(std::string_view name)
{
    if (name.empty())
        return "A name cannot be empty.";
    if (name == "." || name == "..")
        return "\".\" and \"..\" cannot be used as names.";
    if (name.find('/') != std::string_view::npos)
        return "A name cannot contain \"/\".";
    // RenameEntry hands the name on as a C string, which would end at the first NUL and give the
    // entry a shortened name.
    if (name.find('\0') != std::string_view::npos)
        return "A name cannot contain a NUL character.";
    return {};
}

bool RenameEntry(const std::string& folder, const std::string& oldName, const std::string& newName, std::string& why)
{
    why = CheckNewName(newName);
    if (!why.empty())
        return false;
    // An unchanged name has to be settled here: the entry itself already holds that name, so the
    // rename below would fail with EEXIST.
    if (newName == oldName)
        return true;
    // Both names are resolved against this one descriptor, so the rename stays within a single
    // directory even if the folder's path changes meaning in between.
    const platform::UniqueFd dir = platform::OpenDirectoryFollowing(AT_FDCWD, folder.c_str());
    if (!dir) {
        why = ErrnoText(errno);
        return false;
    }
    // Never replaces: an existing entry of the new name makes this fail with
    // EEXIST instead of losing that entry.
    if (::renameat2(dir.get(), oldName.c_str(), dir.get(), newName.c_str(), RENAME_NOREPLACE) != 0) {
        why = errno == EEXIST ? std::string("An entry with that name exists already.") : ErrnoText(errno);
        return false;
    }
    return true;
}

bool CanTrash(const std::string& path)
{
    const GPtr<GFile> file = FileOf(path);
    GError* error = nullptr;
    // Asks about the entry itself: without NOFOLLOW a symbolic link would be answered for by its
    // target, which may lie on another volume.
    GPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH,
                                           G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error));
    if (!info) {
        // Nothing to look at means no trash for it: the caller offers to
        // delete for good instead, and says so.
        g_clear_error(&error);
        return false;
    }
    return g_file_info_get_attribute_boolean(info.get(), G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH);
}

bool TrashEntry(const std::string& path, std::string& why)
{
    const GPtr<GFile> file = FileOf(path);
    GError* error = nullptr;
    if (!g_file_trash(file.get(), nullptr, &error)) {
        why = TakeMessage(error);
        return false;
    }
    return true;
}

// Removal is not atomic: when it fails partway through a folder, what was already removed stays
// removed. A path that does not exist is no error for remove_all, so it counts as success.
bool DeleteEntry(const std::string& path, std::string& why)
{
    std::error_code ec;
    // remove_all never follows a link: a linked tree stays where it is.
    std::filesystem::remove_all(std::filesystem::path(path), ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    return true;
}

std::string ContentTypeOf(const std::string& path)
{
    const GPtr<GFile> file = FileOf(path);
    GError* error = nullptr;
    GPtr<GFileInfo> info(
        g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &error));
    if (!info) {
        // An unreadable type is the generic one: every application may open it.
        g_clear_error(&error);
        return "application/octet-stream";
    }
    const char* type = g_file_info_get_content_type(info.get());
    return type ? type : "application/octet-stream";
}

std::string ContentTypeDescription(const std::string& contentType)
{
    char* text = g_content_type_get_description(contentType.c_str());
    std::string result = text ? text : contentType;
    g_free(text);
    return result;
}

std::vector<DesktopApp> AppsForType(const std::string& contentType)
{
    std::vector<DesktopApp> apps;
    // Must outlive the loop, since defaultId points into this object.
    GPtr<GAppInfo> fallback(g_app_info_get_default_for_type(contentType.c_str(), FALSE));
    const char* defaultId = fallback ? g_app_info_get_id(fallback.get()) : nullptr;
    GList* all = g_app_info_get_all_for_type(contentType.c_str());
    for (GList* node = all; node; node = node->next) {
        auto* app = static_cast<GAppInfo*>(node->data);
        const char* id = g_app_info_get_id(app);
        const char* name = g_app_info_get_display_name(app);
        // Without an id LaunchApp could not find the application again, so the entry is left out.
        if (!id)
            continue;
        // The strings are copied because id and name belong to app, whose reference is dropped
        // with the list. The default goes to the front and the others keep GIO's order: A, B, C
        // with B as default becomes B, A, C.
        DesktopApp entry{id, name ? name : id, defaultId && std::strcmp(defaultId, id) == 0};
        if (entry.isDefault)
            apps.insert(apps.begin(), std::move(entry));
        else
            apps.push_back(std::move(entry));
    }
    g_list_free_full(all, g_object_unref);
    return apps;
}

EntryProperties DescribeEntry(const std::string& path)
{
    EntryProperties p;
    const std::string stripped = platform::StripTrailingSlashes(path);
    p.location = ContainingFolder(stripped);
    const std::size_t slash = stripped.rfind('/');
    const std::string name = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
    const platform::UniqueFd dir = platform::OpenDirectoryFollowing(AT_FDCWD, p.location.c_str());
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), name.empty() ? "." : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        p.error = ErrnoText(errno);
        return p;
    }
    p.isFolder = S_ISDIR(st.st_mode);
    if (p.isFolder)
        p.type = "Folder";
    else if (S_ISLNK(st.st_mode))
        p.type = "Symbolic link";
    else
        p.type = ContentTypeDescription(ContentTypeOf(path));
    if (!p.isFolder) {
        p.measured = platform::MeasureFile(stripped, p.size, p.onDisk);
    }
    p.compression = platform::HasCompressedOrSparseAttribute(dir.get(), name.empty() ? "." : name.c_str(), st)
                        ? "Compressed or sparse"
                        : "Not compressed";
    p.modified = st.st_mtime;
    const passwd* user = ::getpwuid(st.st_uid);
    const group* grp = ::getgrgid(st.st_gid);
    p.owner = (user ? std::string(user->pw_name) : std::to_string(st.st_uid)) + ":" +
              (grp ? std::string(grp->gr_name) : std::to_string(st.st_gid));
    static constexpr char kLetters[] = "rwxrwxrwx";
    std::string bits;
    for (int i = 0; i < 9; ++i)
        bits += (st.st_mode & (0400 >> i)) ? kLetters[i] : '-';
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(st.st_mode & 07777));
    p.permissions = bits + " (" + octal + ")";
    return p;
}

} // namespace densora::shell
