#pragma once
// A small file system of a chosen kind, made in an image file in a fresh
// temporary folder and mounted for one test (loop device for btrfs and ext4,
// ntfs-3g on the image, tmpfs needs no image). The destructor unmounts and
// removes everything. Tests call GTEST_SKIP() << SkipReason() when !Ok():
// mounting needs root, the formatting tool and the kernel's support.
#include <cstdint>
#include <string>
#include <vector>

namespace densora::test {

enum class LoopFs {
    Btrfs,
    Ntfs3g,
    Ext4,
    Tmpfs
};

class LoopMount final {
public:
    // sizeMiB 0 takes a small default that the file system accepts (btrfs
    // needs about 110 MiB). mountOptions go to mount -o (btrfs, ext4, tmpfs)
    // or ntfs-3g -o.
    explicit LoopMount(LoopFs fs, std::uint64_t sizeMiB = 0, const std::string& mountOptions = {});
    ~LoopMount();
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    [[nodiscard]] bool Ok() const noexcept { return mounted_; }
    [[nodiscard]] const std::string& SkipReason() const noexcept { return skipReason_; }
    // The mount point, without a trailing "/".
    [[nodiscard]] const std::string& Root() const noexcept { return mountPoint_; }
    // The image file the file system lives in; empty for tmpfs.
    [[nodiscard]] const std::string& Image() const noexcept { return image_; }
    // Root() + "/" + relative.
    [[nodiscard]] std::string Path(const std::string& relative) const { return mountPoint_ + "/" + relative; }

    // Writes everything of this file system out (syncfs), so that sizes on
    // disk are final.
    void Sync() const;
    // Remounts read-only or read-write (not for ntfs-3g). False on failure.
    bool SetReadOnly(bool readOnly);

private:
    void Mount(LoopFs fs, std::uint64_t sizeMiB, const std::string& mountOptions);
    void Unmount() noexcept;

    std::string dir_;
    std::string image_;
    std::string mountPoint_;
    std::string skipReason_;
    bool mounted_ = false;
};

// Runs a program found in PATH or the system folders, without a shell; its
// output lands in *output when given. Returns the exit status (-1 when it
// could not run).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
// Full path of a program in PATH, /usr/sbin or /sbin; empty when missing.
[[nodiscard]] std::string FindProgram(const std::string& name);

// A copy of the size helper `built` on the test's volume, with its file
// capability as the package's installation gives it, where the user nobody
// can run it (the volume and the folder it is mounted in are opened to
// others). Empty when that could not be done.
[[nodiscard]] std::string CapableHelperCopy(LoopMount& m, const std::string& built);

} // namespace densora::test

// Mounts a file system of the given kind as var, or skips the test with the
// reason (not root, a tool or the kernel support missing).
#define MOUNT_OR_SKIP(var, ...)                                                                                        \
    LoopMount var(__VA_ARGS__);                                                                                        \
    if (!var.Ok())                                                                                                     \
    GTEST_SKIP() << var.SkipReason()
