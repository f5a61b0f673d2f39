#include "platform/MountTable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace densora::platform {

namespace {

// The kernel writes blank, tab, newline and backslash in a path as \ooo.
std::string Unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [](char c) { return c >= '0' && c <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\n'))
            ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\n')
            ++end;
        if (end > at)
            fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

} // namespace

std::optional<MountEntry> ParseMountInfoLine(std::string_view line)
{
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 7)
        return std::nullopt;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-")
        ++dash;
    if (dash + 1 >= fields.size())
        return std::nullopt;
    MountEntry entry;
    entry.mountPoint = Unescape(fields[4]);
    entry.type = std::string(fields[dash + 1]);
    if (dash + 2 < fields.size())
        entry.source = Unescape(fields[dash + 2]);
    return entry;
}

bool ReadMountTable(std::vector<MountEntry>& mounts, std::string& why)
{
    mounts.clear();
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line))
        if (std::optional<MountEntry> entry = ParseMountInfoLine(line))
            mounts.push_back(std::move(*entry));
    return true;
}

bool IsVolumeMount(const MountEntry& mount)
{
    static constexpr std::string_view kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph"};
    const std::string_view type = mount.type;
    if (type == "fuseblk" || type.starts_with("fuse."))
        return type != "fuse.portal" && type != "fuse.gvfsd-fuse";
    for (std::string_view network : kNetwork)
        if (type == network)
            return true;
    // A block device as the source; the kernel's own mounts name none.
    return mount.source.starts_with("/dev/") && type != "squashfs";
}

} // namespace densora::platform
