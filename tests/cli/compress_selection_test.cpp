// densora-cli compress acts on exactly what it is told: entries matching
// --exclude and folders on another file system under -x keep their data as
// it is, and are counted as passed over.
#include "cli/CompressFixtures.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

using namespace densora::test;

namespace {

constexpr std::uint64_t kBytes = 256 << 10;

std::int64_t PassedOver(const std::string& json)
{
    const std::string key = "\"passed_over\": ";
    const std::size_t at = json.find(key);
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size()));
}

} // namespace

TEST(CompressSelection, ExcludedEntriesAndOtherFileSystemsKeepTheirData)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    MOUNT_OR_SKIP(other, LoopFs::Btrfs);
    for (const char* dir : {"d", "d/photos", "d/inner", "d/elsewhere"})
        ASSERT_EQ(::mkdir(m.Path(dir).c_str(), 0755), 0);
    for (const char* f : {"d/notes.txt", "d/pic.jpg", "d/photos/a.txt", "d/inner/deep.jpg", "d/inner/deep.txt"})
        ASSERT_TRUE(WriteCompressibleFile(m.Path(f), kBytes));
    ASSERT_TRUE(WriteCompressibleFile(other.Path("far.txt"), kBytes));
    // The other volume appears inside the tree, as a mount point.
    ASSERT_EQ(::mount(other.Root().c_str(), m.Path("d/elsewhere").c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{m.Path("d/elsewhere")};
    m.Sync();
    other.Sync();

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> keep;     // relative to d: left as they were
        std::vector<std::string> switched; // relative to d: compressed
        std::int64_t passedOver;
    };
    const Case cases[] = {
        {"exclude a glob at every depth",
         {"--exclude", "*.jpg"},
         {"pic.jpg", "inner/deep.jpg"},
         {"notes.txt", "photos/a.txt", "inner/deep.txt", "elsewhere/far.txt"},
         2},
        {"exclude a folder by its name",
         {"--exclude=photos"},
         {"photos/a.txt"},
         {"notes.txt", "pic.jpg", "inner/deep.jpg", "elsewhere/far.txt"},
         1},
        {"one file system",
         {"-x"},
         {"elsewhere/far.txt"},
         {"notes.txt", "pic.jpg", "photos/a.txt", "inner/deep.jpg"},
         1},
        {"both",
         {"-x", "--exclude", "deep.*"},
         {"elsewhere/far.txt", "inner/deep.jpg", "inner/deep.txt"},
         {"notes.txt", "pic.jpg", "photos/a.txt"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"compress", "--format", "json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(m.Path("d"));
        const CliRun r = RunDensoraCli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PassedOver(r.out), c.passedOver) << r.out;
        m.Sync();
        other.Sync();
        for (const std::string& f : c.keep)
            EXPECT_FALSE(HasEncodedExtent(m.Path("d/" + f))) << f;
        for (const std::string& f : c.switched)
            EXPECT_TRUE(HasEncodedExtent(m.Path("d/" + f))) << f;
        // Back to plain data for the next case, every file of both volumes.
        const CliRun back = RunDensoraCli({"decompress", m.Path("d")});
        ASSERT_EQ(back.status, 0) << back.err;
        m.Sync();
        other.Sync();
        for (const char* f : {"notes.txt", "pic.jpg", "photos/a.txt", "inner/deep.jpg", "elsewhere/far.txt"})
            ASSERT_FALSE(HasEncodedExtent(m.Path(std::string("d/") + f))) << f;
    }

    // In the text form the count is said, on the error stream.
    const CliRun text = RunDensoraCli({"compress", "--exclude", "*.jpg", m.Path("d")});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.err.find("densora-cli: 2 entries passed over"), std::string::npos) << text.err;
}
