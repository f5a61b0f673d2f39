#pragma once
// The settings hive file: one file per user, read afresh when another process
// replaced it, and changed under an exclusive lock by writing the whole file
// anew and renaming it into place (see Registry.h for the promises this
// keeps).
#include "voxutils/settings/RegistryFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct stat;

namespace densora::voxutils::registry {

// $XDG_CONFIG_HOME/Densora/registry.reg, or ~/.config/… when XDG_CONFIG_HOME
// is unset, empty or not absolute.
[[nodiscard]] std::string DefaultHivePath();

// The largest hive file read; a larger one is damage (a settings file of a
// few kilobytes grown beyond any use, or not a settings file at all).
inline constexpr std::size_t kMaxHiveBytes = std::size_t{16} << 20;

// One change to the hive; applied to the file's current content when saved.
struct Change final {
    enum Kind {
        CreateKey,
        SetValue,
        DeleteValue,
        DeleteKey
    } What = CreateKey;
    std::vector<std::string> Path; // under the hive's root, e.g. {"HKEY_CURRENT_USER", "Software"}
    std::string Name;              // value name
    std::uint32_t Type = REG_NONE;
    std::string Data;
};

// The hive file and a snapshot of its content.
class HiveFile final {
public:
    explicit HiveFile(std::string path);

    [[nodiscard]] const std::string& Path() const noexcept { return path_; }
    // Reads the file again when it was replaced since the last read. A
    // missing file is an empty hive.
    void Refresh();
    [[nodiscard]] const Key& Root() const noexcept { return root_; }

    // Applies the changes to the freshly read file under the lock and
    // replaces it; the snapshot becomes the result. Throws std::system_error
    // when the file cannot be read or written; the file is then unchanged,
    // but for a failed sync of its folder after the replacement (the new
    // content is there, but may not outlast a crash).
    void Save(const std::vector<Change>& changes);

    // Applies a change to the snapshot only and keeps it for Commit, which
    // saves everything staged so far in one write (and forgets it, saved or
    // not). Staged changes survive a Refresh.
    void Stage(Change change);
    void Commit();
    [[nodiscard]] bool HasStaged() const noexcept { return !staged_.empty(); }

    // Test hook: called after the temporary file is written and synced, just
    // before it replaces the hive file.
    static void SetBeforeRenameHookForTesting(std::function<void()> hook);

private:
    struct Stamp {
        bool exists = false;
        unsigned long long dev = 0, ino = 0, size = 0;
        long long mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const Stamp&) const = default;
    };
    // Reads and parses the file. Under the lock a file that does not parse is
    // moved aside; without it the caller retries under the lock.
    bool Load(bool locked, Key& root, Stamp& stamp);
    [[nodiscard]] static Stamp StampOf(const struct stat& st) noexcept;
    // Makes the file's content the snapshot, with the staged changes on top.
    void Adopt(Key fresh, Stamp stamp);

    std::string path_;
    Key root_;
    std::vector<Change> staged_;
    Stamp stamp_;
    bool loaded_ = false;
};

} // namespace densora::voxutils::registry
