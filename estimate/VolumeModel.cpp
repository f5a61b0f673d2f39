#include "estimate/VolumeModel.h"

#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <sys/statfs.h>

namespace densora::estimate {

MountCompression ParseBtrfsOptions(const std::string& superOptions)
{
    // The compress switch reads the same option: one parser for both.
    const platform::MountCompression parsed = platform::ParseBtrfsMountOptions(superOptions);
    MountCompression m;
    switch (parsed.algorithm) {
    case platform::CompressionAlgorithm::Zstd:
        m.algorithm = Algorithm::Zstd;
        break;
    case platform::CompressionAlgorithm::Zlib:
        m.algorithm = Algorithm::Zlib;
        break;
    case platform::CompressionAlgorithm::Lzo:
        m.algorithm = Algorithm::Lzo;
        break;
    case platform::CompressionAlgorithm::Default:
        break;
    }
    m.level = parsed.level;
    m.force = parsed.force;
    m.maxInline = parsed.maxInline;
    return m;
}

bool QueryVolumeModel(const std::string& folder, VolumeModel& model)
{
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
        const platform::UniqueFd fd(::open(folder.c_str(), O_PATH | O_CLOEXEC));
        model.mount =
            ParseBtrfsOptions(fd ? platform::SuperOptionsOf(fd.get()).value_or(std::string()) : std::string());
    } else if (volume.kind == platform::FsKind::Ntfs3g) {
        // NTFS compresses nothing on volumes with clusters above 4 KiB.
        model.supported = model.blockSize <= 4096;
        model.model = FsModel::Ntfs;
    }
    return true;
}

} // namespace densora::estimate
