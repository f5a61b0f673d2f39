#include "estimate/Estimator.h"

#include "estimate/Lznt1.h"
#include "estimate/UnitModel.h"
#include "estimate/WorkerPool.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/TreeWalker.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace densora::estimate {

namespace {

// btrfs hands compression 512 KiB of a dirty range at a time.
constexpr std::uint64_t kBtrfsBatch = 512 * 1024;
constexpr std::uint64_t kNtfsUnitClusters = 16;
// Fewer sample points than this give no useful bound: read everything.
constexpr std::uint64_t kMinSamples = 24;

struct Unit final {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t batch = 0; // btrfs: write batch within the file
};

struct FileItem final {
    std::string path; // relative to the folder
    std::uint64_t size = 0;
    std::int64_t onDisk = 0;
    std::size_t row = 0;
    bool inTotal = true; // first sight of the inode in this estimate
    // Filled by the mapping pass.
    std::vector<Unit> units;
    std::uint64_t fixedBytes = 0; // kept as they are (preallocated ranges, resident data)
    bool inlineCandidate = false;
    bool failed = false;
    // Filled by the evaluation.
    std::int64_t estimated = 0;
    std::uint64_t bytesRead = 0;
};

struct SamplePoint final {
    std::size_t file = 0;
    std::size_t unit = 0;
    double ratio = 0;         // stored / input of that unit
    std::uint64_t stored = 0; // the bytes it takes (units evaluated one by one)
};

struct RowWork final {
    std::vector<std::size_t> files;
    bool sampled = false;
    std::uint64_t dataBytes = 0;
    std::uint64_t poolBytes = 0; // data of the units the points are spread over
    double perPoint = 1;         // expected bytes read per sample point
    std::uint64_t unitCount = 0; // units in the pool
    std::vector<SamplePoint> points;
    // Units of a block or less, outside the pool (IsShortUnit).
    std::uint64_t shortBytes = 0;
    std::uint64_t shortStored = 0;       // sampled btrfs row: one sector each, known unread
    std::vector<SamplePoint> shortUnits; // sampled NTFS row: each read and evaluated
};

// A unit of one block or less that is not a whole small file (which btrfs
// may store inline). Stored as a whole block or nothing, it weighs many
// times its length: one such unit hit by a point would stand for a whole
// stretch of the row at that weight. A sampled row takes them out of the
// pool: on btrfs such a unit never frees a sector and takes exactly one,
// on NTFS it takes none, one or two clusters by its content and is cheap to
// read whole.
bool IsShortUnit(const FileItem& f, std::size_t unit, std::uint64_t blockSize)
{
    return f.units[unit].length <= blockSize && !(f.inlineCandidate && f.units[unit].offset == 0);
}

platform::UniqueFd OpenForReading(int dirFd, const char* path)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(dirFd, path, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::openat(dirFd, path, flags); // O_NOATIME is only for the owner
    return platform::UniqueFd(fd);
}

// Data ranges of the file (holes left out) and the bytes of preallocated
// extents, which compression leaves as they are. false: the map could not be
// had (then the caller takes the whole file as data).
bool BtrfsDataRanges(int fd, std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                     std::uint64_t& prealloc, std::uint64_t sector)
{
    constexpr unsigned kCount = 256;
    std::vector<std::uint8_t> buf(sizeof(fiemap) + kCount * sizeof(fiemap_extent));
    auto* fm = reinterpret_cast<fiemap*>(buf.data());
    std::uint64_t start = 0;
    bool last = false;
    std::vector<fiemap_extent> extents;
    while (!last && start < size) {
        std::memset(buf.data(), 0, buf.size());
        fm->fm_start = start;
        fm->fm_length = FIEMAP_MAX_OFFSET - start;
        fm->fm_extent_count = kCount;
        if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
            return false;
        if (fm->fm_mapped_extents == 0)
            break;
        for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
            const fiemap_extent& e = fm->fm_extents[i];
            const std::uint64_t from = std::max<std::uint64_t>(e.fe_logical, start);
            const std::uint64_t to = std::min<std::uint64_t>(e.fe_logical + e.fe_length, size);
            if (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) {
                prealloc += RoundUp(e.fe_logical + e.fe_length, sector) - e.fe_logical;
            } else if (to > from) {
                if (!ranges.empty() && ranges.back().second == from)
                    ranges.back().second = to;
                else
                    ranges.emplace_back(from, to);
            }
            extents.push_back(e);
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                last = true;
            start = std::max<std::uint64_t>(start, e.fe_logical + e.fe_length);
        }
    }
    // Data written into part of a preallocated extent shares that extent on
    // disk: rewriting the data compressed leaves the whole extent allocated
    // for the part still unwritten, so the written part's disk bytes stay too.
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const fiemap_extent& e = extents[i];
        if (e.fe_flags & (FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE))
            continue;
        const auto touches = [&](const fiemap_extent& u) {
            return (u.fe_flags & FIEMAP_EXTENT_UNWRITTEN) &&
                   (u.fe_physical == e.fe_physical + e.fe_length || e.fe_physical == u.fe_physical + u.fe_length);
        };
        if ((i > 0 && touches(extents[i - 1])) || (i + 1 < extents.size() && touches(extents[i + 1])))
            prealloc += RoundUp(e.fe_length, sector);
    }
    return true;
}

bool SeekDataRanges(int fd, std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges)
{
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < size) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO; // no data after at
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (end > static_cast<std::uint64_t>(data))
            ranges.emplace_back(static_cast<std::uint64_t>(data), end);
        at = hole;
    }
    return true;
}

// Splits the file's data into the units the file system compresses.
void MapFile(int fd, FileItem& f, const EstimateOptions& o)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (f.size == 0)
        return;
    bool mapped = false;
    if (o.model == FsModel::Btrfs)
        mapped = BtrfsDataRanges(fd, f.size, ranges, f.fixedBytes, o.blockSize);
    if (!mapped) {
        ranges.clear();
        f.fixedBytes = 0;
        mapped = SeekDataRanges(fd, f.size, ranges);
    }
    if (!mapped) {
        ranges.clear();
        ranges.emplace_back(0, f.size);
    }
    if (o.model == FsModel::Btrfs) {
        std::uint64_t batch = 0;
        for (const auto& [from, to] : ranges) {
            for (std::uint64_t b = from; b < to; b += kBtrfsBatch, ++batch) {
                const std::uint64_t bEnd = std::min(to, b + kBtrfsBatch);
                for (std::uint64_t u = b; u < bEnd; u += kBtrfsUnit)
                    f.units.push_back(Unit{u, std::min(bEnd, u + kBtrfsUnit) - u, batch});
            }
        }
        f.inlineCandidate =
            f.size <= o.blockSize && f.units.size() == 1 && f.units[0].offset == 0 && f.units[0].length == f.size;
        return;
    }
    // NTFS: units on multiples of 16 clusters from the file's start; a unit
    // with any data in it is compressed whole (zeros where it has holes).
    const std::uint64_t unit = kNtfsUnitClusters * o.blockSize;
    std::uint64_t nextFree = 0;
    for (const auto& [from, to] : ranges) {
        for (std::uint64_t u = std::max(from / unit * unit, nextFree); u < to; u += unit) {
            f.units.push_back(Unit{u, std::min(f.size, u + unit) - u, 0});
            nextFree = u + unit;
        }
    }
}

// Per worker: the compressor and the read buffer.
struct WorkerState final {
    std::unique_ptr<BtrfsCodec> codec;
    std::unique_ptr<Lznt1Encoder> lznt1;
    std::vector<std::uint8_t> buffer;
    std::uint64_t adviceRefused = 0;
};

class UnitEvaluator final {
public:
    UnitEvaluator(const EstimateOptions& o, WorkerState& w, EstimateProgress* progress)
        : o_(o), w_(w), progress_(progress)
    {}

    // Reads one unit; false on a read error.
    bool Read(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t& bytesRead)
    {
        w_.buffer.resize(std::max<std::uint64_t>(w_.buffer.size(), length));
        std::uint64_t got = 0;
        while (got < length) {
            const ssize_t n = ::pread(fd, w_.buffer.data() + got, length - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0) {
                // The file shrank since it was looked at: the rest reads as zeros.
                std::memset(w_.buffer.data() + got, 0, length - got);
                break;
            }
            got += static_cast<std::uint64_t>(n);
        }
        // Leave the page cache as it was for everyone else; the estimate
        // reads each byte once at most.
        if (::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED) != 0)
            ++w_.adviceRefused; // only a hint: the figures stand, the pages stay cached
        bytesRead += got;
        if (progress_)
            progress_->bytesRead.fetch_add(got, std::memory_order_relaxed);
        return true;
    }

    // Bytes the unit just read takes once compressed; nullopt for a btrfs
    // unit that stays uncompressed.
    std::optional<std::uint64_t> Stored(std::uint64_t length)
    {
        if (o_.model == FsModel::Ntfs) {
            if (std::all_of(w_.buffer.begin(), w_.buffer.begin() + static_cast<std::ptrdiff_t>(length),
                            [](std::uint8_t b) { return b == 0; }))
                return 0; // ntfs-3g leaves a unit of zeros unallocated
            const std::uint64_t c = w_.lznt1->StoredSize(w_.buffer.data(), length);
            return NtfsUnitBytes(length, c, o_.blockSize);
        }
        return BtrfsCompressedExtent(length, w_.codec->Compress(w_.buffer.data(), length), o_.blockSize);
    }

    std::optional<std::uint64_t> Inline(std::uint64_t size)
    {
        return BtrfsInlineBytes(size, w_.codec->Compress(w_.buffer.data(), size), o_.blockSize, o_.maxInline);
    }

    [[nodiscard]] std::uint64_t Raw(std::uint64_t length) const { return RoundUp(length, o_.blockSize); }

private:
    const EstimateOptions& o_;
    WorkerState& w_;
    EstimateProgress* progress_;
};

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Every unit of one file, with btrfs' giving up after a unit that does not
// compress. False when the file could not be read.
bool EvaluateFile(int dirFd, FileItem& f, const EstimateOptions& o, UnitEvaluator& ev, const std::atomic<bool>* cancel)
{
    const platform::UniqueFd fd = OpenForReading(dirFd, f.path.c_str());
    if (!fd)
        return false;
    std::uint64_t stored = f.fixedBytes;
    if (f.inlineCandidate) {
        if (!ev.Read(fd.get(), 0, f.size, f.bytesRead))
            return false;
        if (const auto inl = ev.Inline(f.size)) {
            f.estimated = static_cast<std::int64_t>(stored + *inl);
            return true;
        }
    }
    bool gaveUpFile = false;
    bool batchFailed = false;
    std::uint64_t failedBatch = 0;
    for (const Unit& u : f.units) {
        if (Cancelled(cancel))
            return true;
        if (gaveUpFile || (batchFailed && u.batch == failedBatch)) {
            stored += ev.Raw(u.length);
            continue;
        }
        if (!(f.inlineCandidate && u.offset == 0) && !ev.Read(fd.get(), u.offset, u.length, f.bytesRead))
            return false;
        const auto s = ev.Stored(u.length);
        if (s) {
            stored += *s;
            continue;
        }
        stored += ev.Raw(u.length);
        batchFailed = true;
        failedBatch = u.batch;
        if (o.giveUp == GiveUp::RestOfFile && !o.forceCompress && u.offset == f.units.front().offset)
            gaveUpFile = true;
    }
    f.estimated = static_cast<std::int64_t>(stored);
    return true;
}

struct Walker final {
    int folderFd;
    const EstimateOptions& options;
    std::vector<FileItem>& files;
    std::set<std::pair<dev_t, ino_t>>& seenAll;
    EstimateProgress* progress;
    const std::atomic<bool>* cancel;
    platform::SizeOnDiskReader sizes;

    // One entry of a row (dirFd holds it as `name`; path is relative to the folder).
    void Add(EstimateRow& row, std::size_t rowIndex, std::set<std::pair<dev_t, ino_t>>& seenRow, int dirFd,
             dev_t dirDev, const std::string& path, const struct stat& st)
    {
        if (!seenRow.insert({st.st_dev, st.st_ino}).second)
            return; // a second link in the same row
        const bool first = seenAll.insert({st.st_dev, st.st_ino}).second;
        const std::int64_t onDisk = sizes.SizeOnDisk(dirFd, dirDev, st);
        if (!S_ISREG(st.st_mode)) {
            row.size += st.st_size;
            row.onDisk += onDisk;
            row.estimated += onDisk;
            return;
        }
        FileItem f;
        f.path = path;
        f.size = static_cast<std::uint64_t>(st.st_size);
        f.onDisk = onDisk;
        f.row = rowIndex;
        f.inTotal = first;
        files.push_back(std::move(f));
        ++row.files;
        if (progress)
            progress->filesFound.fetch_add(1, std::memory_order_relaxed);
    }

    // The tree of one row, by the project's walker: a descriptor per open
    // level within the walker's budget (never one per folder still to
    // visit), loops and pseudo file systems left out, and every folder or
    // entry that cannot be read counted in the row.
    void WalkTree(EstimateRow& row, std::size_t rowIndex, std::set<std::pair<dev_t, ino_t>>& seenRow,
                  const std::string& top)
    {
        class Collect final : public scan::WalkVisitor {
        public:
            Collect(Walker& w, EstimateRow& row, std::size_t rowIndex, std::set<std::pair<dev_t, ino_t>>& seenRow,
                    const scan::TreeWalker& walker)
                : w_(w), row_(row), rowIndex_(rowIndex), seenRow_(seenRow), walker_(walker)
            {}
            bool EnterFolder(int, const char*, int) override { return true; }
            bool Entry(int dirFd, dev_t dirDev, const char* name, const struct stat& st) override
            {
                w_.Add(row_, rowIndex_, seenRow_, dirFd, dirDev, walker_.FolderPath() + name, st);
                return !Cancelled(w_.cancel);
            }
            void Unreadable(const std::string&, int, bool) override { ++row_.skipped; }

        private:
            Walker& w_;
            EstimateRow& row_;
            std::size_t rowIndex_;
            std::set<std::pair<dev_t, ino_t>>& seenRow_;
            const scan::TreeWalker& walker_;
        };
        scan::WalkOptions walk;
        walk.abandon = cancel;
        walk.maxOpenFolders = scan::OpenFolderBudget(1);
        walk.foldersLastFirst = true;
        scan::TreeWalker walker;
        walker.SetOptions(walk);
        Collect collect(*this, row, rowIndex, seenRow, walker);
        // The row's own name, relative to the folder, starts every path.
        if (!walker.Walk(folderFd, top.c_str(), top, collect) && errno == ENOENT)
            ++row.skipped;
    }
};

// A repeatable number in [0, 1) for stretch j (splitmix64).
double Jitter(std::uint64_t j)
{
    std::uint64_t z = (j + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
}

// The suffix of a file's name ("gz" for "doc/changelog.Debian.gz"), empty
// when it has none: what says most about how a file compresses before it is read.
std::string_view KindOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return {};
    return std::string_view(path).substr(dot + 1);
}

// The points are one per stretch of a row whose files are ordered by kind
// and size: a stratified sample, one point to a stratum. Its variance is
// taken from the differences of neighbouring points (each pair of stretches
// as one stratum), which, unlike the spread of all points around their mean,
// does not count the differences between kinds the stratification already
// removed; on data in no order at all the two agree.
double SampleBound(const std::vector<SamplePoint>& points, std::uint64_t dataBytes, std::uint64_t bytesSampled)
{
    const double k = static_cast<double>(points.size());
    if (points.size() < 2 || dataBytes == 0)
        return 0;
    double var = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        var += (points[i].ratio - points[i - 1].ratio) * (points[i].ratio - points[i - 1].ratio);
    var /= 2 * (k - 1);
    const double fpc = std::max(0.0, 1.0 - static_cast<double>(bytesSampled) / static_cast<double>(dataBytes));
    // About 95 %: Student's t for k - 1 degrees of freedom (1.96 + 2.4 / (k - 1)
    // follows it closely from ten points on) times the standard error of the
    // mean ratio, for the whole row.
    const double t = 1.96 + 2.4 / (k - 1);
    return t * static_cast<double>(dataBytes) * std::sqrt(var / k * fpc);
}

} // namespace

EstimateOptions OptionsFor(const VolumeModel& volume, std::optional<Algorithm> algorithm, std::optional<int> level,
                           bool full)
{
    EstimateOptions o;
    o.model = volume.model;
    o.blockSize = volume.blockSize;
    o.maxInline = volume.mount.maxInline;
    o.forceCompress = volume.mount.force;
    o.full = full;
    if (algorithm) {
        o.algorithm = *algorithm;
        o.level = level.value_or(DefaultLevel(*algorithm));
    } else if (volume.mount.algorithm) {
        o.algorithm = *volume.mount.algorithm;
        o.level = level.value_or(volume.mount.level > 0 ? volume.mount.level : DefaultLevel(o.algorithm));
    } else {
        o.algorithm = Algorithm::Zstd;
        o.level = level.value_or(DefaultLevel(Algorithm::Zstd));
    }
    if (o.algorithm == Algorithm::Lzo)
        o.level = 0;
    return o;
}

bool EstimateFolder(const std::string& folder, const std::vector<std::string>& names, const EstimateOptions& options,
                    EstimateResult& result, const std::atomic<bool>* cancel, EstimateProgress* progress)
{
    result = EstimateResult{};
    result.folder = folder;
    result.algorithm = options.algorithm;
    result.level = options.level;
    result.model = options.model;
    result.full = options.full;
    const platform::UniqueFd folderFd = platform::OpenDirectoryFollowing(AT_FDCWD, folder.c_str());
    if (!folderFd)
        return false;
    struct stat folderSt {};
    if (::fstat(folderFd.get(), &folderSt) != 0)
        return false;

    std::vector<std::string> children = names;
    if (children.empty()) {
        platform::DirReader reader(folderFd.get());
        platform::DirEntry e;
        while (reader.Next(e))
            children.emplace_back(e.name);
        if (reader.error() != 0)
            ++result.totalSkipped;
    }

    // Walk: one row per child, its regular files listed.
    std::vector<FileItem> files;
    std::set<std::pair<dev_t, ino_t>> seenAll;
    Walker walker{folderFd.get(), options, files, seenAll, progress, cancel, {}};
    result.rows.resize(children.size());
    for (std::size_t r = 0; r < children.size(); ++r) {
        EstimateRow& row = result.rows[r];
        row.name = children[r];
        struct stat st {};
        if (::fstatat(folderFd.get(), row.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            row.skipped = 1;
            continue;
        }
        std::set<std::pair<dev_t, ino_t>> seenRow;
        row.isFolder = S_ISDIR(st.st_mode);
        if (row.isFolder)
            walker.WalkTree(row, r, seenRow, row.name);
        else
            walker.Add(row, r, seenRow, folderFd.get(), folderSt.st_dev, row.name, st);
    }
    for (const FileItem& f : files) {
        result.rows[f.row].size += static_cast<std::int64_t>(f.size);
        result.rows[f.row].onDisk += f.onDisk;
    }

    const unsigned threads = PoolSize(options.threads);
    std::vector<WorkerState> workers(threads);
    for (WorkerState& w : workers) {
        if (options.model == FsModel::Btrfs)
            w.codec = std::make_unique<BtrfsCodec>(options.algorithm, options.level, options.blockSize);
        else
            w.lznt1 = std::make_unique<Lznt1Encoder>();
    }

    // Map every file's data into units.
    ParallelFor(files.size(), threads, [&](std::size_t i, unsigned) {
        FileItem& f = files[i];
        if (Cancelled(cancel))
            return;
        const platform::UniqueFd fd = OpenForReading(folderFd.get(), f.path.c_str());
        if (!fd) {
            f.failed = true;
            return;
        }
        int attributes = 0;
        if (options.model == FsModel::Btrfs && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0 &&
            (attributes & FS_NOCOW_FL) != 0) {
            // Data without copy-on-write is never compressed: it stays as it is.
            f.fixedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(f.onDisk, 0));
            return;
        }
        MapFile(fd.get(), f, options);
        // Resident NTFS data (a small file inside its record, which ntfs-3g
        // reports as less than a cluster) stays there.
        if (options.model == FsModel::Ntfs && f.size > 0 && f.onDisk >= 0 &&
            static_cast<std::uint64_t>(f.onDisk) < options.blockSize) {
            f.units.clear();
            f.fixedBytes = static_cast<std::uint64_t>(f.onDisk);
        }
    });

    // Which rows are sampled, and where.
    std::vector<RowWork> work(result.rows.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        work[files[i].row].files.push_back(i);
    std::uint64_t toRead = 0;
    std::uint64_t allData = 0;
    for (RowWork& w : work) {
        for (std::size_t i : w.files)
            for (const Unit& u : files[i].units)
                w.dataBytes += u.length;
        allData += w.dataBytes;
        // A point lands on a unit of the pool in proportion to its length
        // and reads it, and on btrfs the units before it in its write batch:
        // the expected read per point is sum(length x read) / pool. Rows of
        // small files get many points.
        double weighted = 0;
        for (std::size_t i : w.files) {
            const auto& units = files[i].units;
            std::uint64_t batchSoFar = 0;
            for (std::size_t u = 0; u < units.size(); ++u) {
                if (u == 0 || units[u].batch != units[u - 1].batch || options.model != FsModel::Btrfs)
                    batchSoFar = 0;
                batchSoFar += units[u].length;
                if (IsShortUnit(files[i], u, options.blockSize)) {
                    w.shortBytes += units[u].length;
                    continue;
                }
                weighted += static_cast<double>(units[u].length) * static_cast<double>(batchSoFar);
                w.poolBytes += units[u].length;
                ++w.unitCount;
            }
        }
        w.perPoint = std::max(w.poolBytes > 0 ? weighted / static_cast<double>(w.poolBytes) : 1.0, 1.0);
    }
    // A tenth of all the data pays for the whole estimate. Rows up to the
    // threshold are read whole while together they take at most half of
    // that (their figures are then exact); past that the largest of them are
    // sampled too, and the sampled rows share what is left (see below). A
    // row sampled needs enough points for an honest bound within a tenth of
    // its own data; one too small for that is read whole (its read counts
    // against the tenth, the sampled rows get less).
    const bool sampling = !options.full && allData > options.sampleThreshold;
    const auto canSample = [&](const RowWork& w) {
        return static_cast<double>(kMinSamples) * w.perPoint <= static_cast<double>(w.poolBytes) / 10.0 &&
               w.unitCount >= 10 * kMinSamples;
    };
    const double budget = static_cast<double>(allData) / 10.0;
    std::uint64_t wholeBytes = 0;
    std::vector<std::size_t> byData;
    for (std::size_t r = 0; r < work.size(); ++r) {
        RowWork& w = work[r];
        w.sampled = sampling && w.dataBytes > options.sampleThreshold && canSample(w);
        if (!w.sampled) {
            wholeBytes += w.dataBytes;
            byData.push_back(r);
        }
    }
    std::sort(byData.begin(), byData.end(),
              [&](std::size_t a, std::size_t b) { return work[a].dataBytes > work[b].dataBytes; });
    for (std::size_t r : byData) {
        if (!sampling || static_cast<double>(wholeBytes) <= budget / 2)
            break;
        if (!canSample(work[r]))
            continue;
        work[r].sampled = true;
        wholeBytes -= work[r].dataBytes;
    }
    // What is left for the sampled rows goes to them in proportion to
    // sqrt(data / read per point), not to their data: a row's error in
    // points of saving shrinks with the root of its points, so a row ten
    // times smaller than another gets about a third as many points, not a tenth,
    // and no child is left with a bound many times wider than the rest.
    // Their short units are read first where they have to be read at all.
    double sharesSum = 0;
    double shortRead = 0;
    for (const RowWork& w : work) {
        if (!w.sampled)
            continue;
        sharesSum += std::sqrt(static_cast<double>(w.poolBytes) * w.perPoint);
        if (options.model == FsModel::Ntfs)
            shortRead += static_cast<double>(w.shortBytes);
    }
    const double pointsPerShare =
        sharesSum > 0 ? std::max(budget - static_cast<double>(wholeBytes) - shortRead, 0.0) / sharesSum : 0.0;
    // The bytes a point reads: its unit, and on btrfs the units of its write
    // batch ahead of it (from the file's first unit too, when a file whose
    // first unit does not compress is given up whole), as the sampling
    // below reads them; an upper bound, since that stops at a unit stored as
    // it is.
    const auto pointRead = [&](const FileItem& f, std::size_t unit) {
        const auto& units = f.units;
        std::uint64_t bytes = units[unit].length;
        if (options.model != FsModel::Btrfs)
            return bytes;
        std::size_t first = unit;
        while (first > 0 && units[first - 1].batch == units[unit].batch)
            --first;
        if (options.giveUp == GiveUp::RestOfFile && !options.forceCompress && first != 0)
            first = 0;
        for (std::size_t i = first; i < unit; ++i)
            if (i == first || units[i].batch == units[unit].batch)
                bytes += units[i].length;
        return bytes;
    };
    // k points, one in each of k equal stretches of the row's data, at a
    // fixed pseudo-random place inside it: evenly spread, yet never in step
    // with a pattern of the tree (a text and a packed file in every folder);
    // a unit is hit in proportion to its length. Returns what they read.
    const auto placePoints = [&](RowWork& w, std::uint64_t k) {
        w.points.clear();
        std::uint64_t reads = 0;
        std::size_t fi = 0;
        std::size_t ui = 0;
        std::uint64_t before = 0; // data bytes ahead of unit (fi, ui)
        for (std::uint64_t j = 0; j < k; ++j) {
            const std::uint64_t pos = static_cast<std::uint64_t>(
                (static_cast<double>(j) + Jitter(j)) * static_cast<double>(w.poolBytes) / static_cast<double>(k));
            while (fi < w.files.size()) {
                const FileItem& f = files[w.files[fi]];
                const std::uint64_t length =
                    ui < f.units.size() && !IsShortUnit(f, ui, options.blockSize) ? f.units[ui].length : 0;
                if (ui < f.units.size() && pos < before + length)
                    break;
                if (ui < f.units.size()) {
                    before += length;
                    ++ui;
                } else {
                    ++fi;
                    ui = 0;
                }
            }
            if (fi >= w.files.size())
                break;
            w.points.push_back(SamplePoint{w.files[fi], ui, 0});
            reads += pointRead(files[w.files[fi]], ui);
        }
        return reads;
    };
    // The number of points comes from the expected read per point; where
    // the points placed read more than the tenth in all, every sampled row
    // gets fewer, in proportion, down to the fewest that still give an
    // honest bound. The tenth then holds for what is really read, not only
    // on average.
    // The evenly spread points follow the row's files in the order they
    // are placed in: files of one kind (the name's suffix) side by side,
    // small to large, make them a sample stratified by kind and size. A
    // folder of text beside packed files, or of small files whose sector
    // rounding weighs more than their content, is then sampled in the
    // proportions it really holds, however the tree interleaves them.
    for (RowWork& w : work)
        if (w.sampled)
            std::stable_sort(w.files.begin(), w.files.end(), [&](std::size_t a, std::size_t b) {
                const std::string_view ka = KindOf(files[a].path);
                const std::string_view kb = KindOf(files[b].path);
                return ka != kb ? ka < kb : files[a].size < files[b].size;
            });
    std::vector<std::uint64_t> pointCount(work.size(), 0);
    std::uint64_t sampledRead = 0;
    for (std::size_t r = 0; r < work.size(); ++r) {
        RowWork& w = work[r];
        if (!w.sampled) {
            toRead += w.dataBytes;
            continue;
        }
        for (std::size_t i : w.files)
            for (std::size_t u = 0; u < files[i].units.size(); ++u) {
                if (!IsShortUnit(files[i], u, options.blockSize))
                    continue;
                if (options.model == FsModel::Ntfs)
                    w.shortUnits.push_back(SamplePoint{i, u, 0, 0});
                else
                    w.shortStored += options.blockSize;
            }
        if (options.model == FsModel::Ntfs)
            toRead += w.shortBytes;
        pointCount[r] = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(pointsPerShare * std::sqrt(static_cast<double>(w.poolBytes) / w.perPoint)),
            kMinSamples, w.unitCount);
        sampledRead += placePoints(w, pointCount[r]);
    }
    const double sampledBudget = std::max(budget - static_cast<double>(toRead), 0.0);
    for (int round = 0; round < 4 && static_cast<double>(sampledRead) > sampledBudget; ++round) {
        const double scale = sampledBudget / static_cast<double>(sampledRead);
        bool fewer = false;
        sampledRead = 0;
        for (std::size_t r = 0; r < work.size(); ++r) {
            if (!work[r].sampled)
                continue;
            const std::uint64_t k = std::max<std::uint64_t>(
                static_cast<std::uint64_t>(static_cast<double>(pointCount[r]) * scale), kMinSamples);
            fewer = fewer || k < pointCount[r];
            pointCount[r] = std::min(k, pointCount[r]);
            sampledRead += placePoints(work[r], pointCount[r]);
        }
        if (!fewer)
            break;
    }
    toRead += sampledRead;
    if (progress)
        progress->bytesToRead.store(toRead, std::memory_order_relaxed);

    // Full rows: every file whole.
    std::vector<std::size_t> fullFiles;
    for (const RowWork& w : work)
        if (!w.sampled)
            fullFiles.insert(fullFiles.end(), w.files.begin(), w.files.end());
    ParallelFor(fullFiles.size(), threads, [&](std::size_t i, unsigned worker) {
        FileItem& f = files[fullFiles[i]];
        if (f.failed || Cancelled(cancel))
            return;
        UnitEvaluator ev(options, workers[worker], progress);
        if (!EvaluateFile(folderFd.get(), f, options, ev, cancel))
            f.failed = true;
    });

    // Sampled rows: each point on its own.
    std::vector<SamplePoint*> points;
    for (RowWork& w : work) {
        for (SamplePoint& p : w.points)
            points.push_back(&p);
        for (SamplePoint& p : w.shortUnits)
            points.push_back(&p);
    }
    std::mutex failMutex;
    ParallelFor(points.size(), threads, [&](std::size_t i, unsigned worker) {
        SamplePoint& p = *points[i];
        FileItem& f = files[p.file];
        if (Cancelled(cancel))
            return;
        UnitEvaluator ev(options, workers[worker], progress);
        const platform::UniqueFd fd = OpenForReading(folderFd.get(), f.path.c_str());
        const Unit& u = f.units[p.unit];
        std::uint64_t read = 0;
        if (!fd) {
            std::lock_guard lock(failMutex);
            f.failed = true;
            return;
        }
        // A unit after one that did not compress in its write batch is stored
        // as it is: read the batch up to the sampled unit.
        bool raw = false;
        if (options.model == FsModel::Btrfs) {
            std::size_t first = p.unit;
            while (first > 0 && f.units[first - 1].batch == u.batch)
                --first;
            // Under a plain compress= mount, a file whose first unit does not
            // compress is stored as it is.
            if (options.giveUp == GiveUp::RestOfFile && !options.forceCompress && first != 0)
                first = 0;
            for (std::size_t before = first; before < p.unit && !raw; ++before) {
                if (before != first && f.units[before].batch != u.batch)
                    continue;
                if (!ev.Read(fd.get(), f.units[before].offset, f.units[before].length, read)) {
                    std::lock_guard lock(failMutex);
                    f.failed = true;
                    return;
                }
                raw = !ev.Stored(f.units[before].length);
            }
        }
        if (!raw && !ev.Read(fd.get(), u.offset, u.length, read)) {
            std::lock_guard lock(failMutex);
            f.failed = true;
            return;
        }
        std::optional<std::uint64_t> stored;
        if (!raw && f.inlineCandidate)
            stored = ev.Inline(u.length);
        if (!raw && !stored)
            stored = ev.Stored(u.length);
        const std::uint64_t bytes = stored ? *stored : ev.Raw(u.length);
        p.stored = bytes;
        p.ratio = static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(u.length, 1));
        std::lock_guard lock(failMutex);
        f.bytesRead += read;
    });

    result.cancelled = Cancelled(cancel);
    // Sum up rows and totals, each inode once in the totals.
    std::int64_t dupSize = 0;
    std::int64_t dupOnDisk = 0;
    std::int64_t dupEstimated = 0;
    for (std::size_t r = 0; r < work.size(); ++r) {
        RowWork& w = work[r];
        EstimateRow& row = result.rows[r];
        row.sampled = w.sampled;
        row.dataBytes = w.dataBytes;
        std::uint64_t sampledBytes = 0;
        for (std::size_t i : w.files) {
            FileItem& f = files[i];
            row.bytesRead += f.bytesRead;
            if (f.failed) {
                // Unread: counted as skipped and kept at today's size.
                ++row.skipped;
                f.estimated = f.onDisk;
            }
            if (!w.sampled)
                row.estimated += f.estimated;
            else
                row.estimated += static_cast<std::int64_t>(f.fixedBytes) + (f.failed ? f.onDisk : 0);
        }
        if (w.sampled) {
            row.estimated += static_cast<std::int64_t>(w.shortStored);
            for (const SamplePoint& p : w.shortUnits)
                row.estimated += static_cast<std::int64_t>(p.stored);
        }
        if (w.sampled && !w.points.empty()) {
            double sum = 0;
            for (const SamplePoint& p : w.points) {
                sum += p.ratio;
                sampledBytes += files[p.file].units[p.unit].length;
            }
            const double step = static_cast<double>(w.poolBytes) / static_cast<double>(w.points.size());
            row.estimated += static_cast<std::int64_t>(std::llround(sum * step));
            row.errorBound = static_cast<std::int64_t>(std::llround(SampleBound(w.points, w.poolBytes, sampledBytes)));
        }
        const double rowRatio = row.size > 0 ? static_cast<double>(row.estimated) / static_cast<double>(row.size) : 1.0;
        for (std::size_t i : w.files) {
            const FileItem& f = files[i];
            if (f.inTotal)
                continue;
            dupSize += static_cast<std::int64_t>(f.size);
            dupOnDisk += f.onDisk;
            dupEstimated += w.sampled ? static_cast<std::int64_t>(std::llround(static_cast<double>(f.size) * rowRatio))
                                      : f.estimated;
        }
        result.totalSize += row.size;
        result.totalOnDisk += row.onDisk;
        result.totalEstimated += row.estimated;
        result.totalDataBytes += row.dataBytes;
        result.totalBytesRead += row.bytesRead;
        result.totalSkipped += row.skipped;
        result.totalErrorBound += row.errorBound * row.errorBound; // squared until the end
    }
    result.totalSize -= dupSize;
    result.totalOnDisk -= dupOnDisk;
    result.totalEstimated -= dupEstimated;
    result.totalErrorBound =
        static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(result.totalErrorBound))));
    return true;
}

} // namespace densora::estimate
