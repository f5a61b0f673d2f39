/*
 * Works out which compression model fits a folder and with what settings. The platform query names
 * the file system, statfs gives the block size, and for btrfs the folder's device number picks a
 * line of /proc/self/mountinfo whose super options are parsed for algorithm, level and inline
 * limit. A file system that is neither btrfs nor ntfs-3g still succeeds, with supported left
 * false.
 */
#include "estimate/VolumeModel.h"

#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace densora::estimate {

namespace {

// Options in mountinfo are separated by commas; values never hold one.
std::optional<std::string> OptionValue(const std::string& options, const std::string& key)
{
    std::stringstream in(options);
    std::string item;
    std::optional<std::string> found;
    // The "=" is part of the prefix, so looking up "compress" does not match
    // "compress-force=zstd". A bare key gives an empty string, which callers can tell from
    // nullopt, the key being absent.
    while (std::getline(in, item, ','))
        if (item.rfind(key + "=", 0) == 0)
            found = item.substr(key.size() + 1); // the last one given wins
        else if (item == key)
            found = std::string();
    return found;
}

// "dev_major:minor" field of a mountinfo line against the folder's st_dev;
// btrfs subvolumes have anonymous devices that mountinfo does not show, so a
// failed match falls back to the mount point that contains the folder.
std::string SuperOptionsFor(const std::string& folder, dev_t dev)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string best;
    std::size_t bestLen = 0;
    std::string byDevice;
    char resolved[4096];
    // Mount points are absolute, so the folder is resolved first; if that fails, the path is
    // compared as given.
    const std::string real = ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, majmin, root, mountPoint;
        f >> id >> parent >> majmin >> root >> mountPoint;
        // The number of optional fields before " - " varies, so type, source and super options are
        // read from behind the separator, not by position.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, super;
        tail >> type >> source >> super;
        const std::size_t colon = majmin.find(':');
        if (colon != std::string::npos) {
            const unsigned ma = static_cast<unsigned>(std::strtoul(majmin.c_str(), nullptr, 10));
            const unsigned mi = static_cast<unsigned>(std::strtoul(majmin.c_str() + colon + 1, nullptr, 10));
            if (makedev(ma, mi) == dev)
                byDevice = super;
        }
        // The character after the prefix must be a slash: /mnt/a contains /mnt/a/b but not
        // /mnt/ab.
        const bool inside = real == mountPoint || mountPoint == "/" ||
                            (real.rfind(mountPoint, 0) == 0 && real.size() > mountPoint.size() &&
                             real[mountPoint.size()] == '/');
        // The longest mount point wins, and on equal length the later line, since a later mount
        // covers an earlier one at the same place.
        if (inside && mountPoint.size() >= bestLen) {
            best = super;
            bestLen = mountPoint.size();
        }
    }
    return byDevice.empty() ? best : byDevice;
}

} // namespace

MountCompression ParseBtrfsOptions(const std::string& superOptions)
{
    MountCompression m;
    std::optional<std::string> value = OptionValue(superOptions, "compress-force");
    m.force = value.has_value();
    if (!value)
        value = OptionValue(superOptions, "compress");
    // "zstd:3" splits into name "zstd" and level 3; without a colon the level stays 0, the
    // algorithm's default.
    if (value) {
        std::string name = *value;
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos) {
            m.level = std::atoi(name.c_str() + colon + 1);
            name.resize(colon);
        }
        if (name.empty())
            name = "zlib"; // a bare "compress" means zlib
        m.algorithm = ParseAlgorithm(name);
        if (!m.algorithm)
            m.force = false;
    }
    if (const auto inl = OptionValue(superOptions, "max_inline"))
        m.maxInline = std::strtoull(inl->c_str(), nullptr, 10);
    return m;
}

bool QueryVolumeModel(const std::string& folder, VolumeModel& model)
{
    // Reset first, so nothing from an earlier query survives; after a false return the model may
    // be only partly filled.
    model = VolumeModel{};
    platform::VolumeInfo volume;
    if (!platform::QueryVolume(folder, volume))
        return false;
    model.fileSystem = volume.name;
    struct statfs sfs {};
    struct stat st {};
    if (::statfs(folder.c_str(), &sfs) != 0 || ::stat(folder.c_str(), &st) != 0)
        return false;
    if (sfs.f_bsize > 0)
        model.blockSize = static_cast<std::uint64_t>(sfs.f_bsize);
    if (volume.kind == platform::FsKind::Btrfs) {
        model.supported = true;
        model.model = FsModel::Btrfs;
        model.mount = ParseBtrfsOptions(SuperOptionsFor(folder, st.st_dev));
    } else if (volume.kind == platform::FsKind::Ntfs3g) {
        // NTFS compresses nothing on volumes with clusters above 4 KiB.
        model.supported = model.blockSize <= 4096;
        model.model = FsModel::Ntfs;
    }
    return true;
}

} // namespace densora::estimate
