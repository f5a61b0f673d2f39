#pragma once
// The current user's registry, kept in one file per user:
// $XDG_CONFIG_HOME/Densora/registry.reg (XDG_CONFIG_HOME defaults to
// ~/.config), in the registry export format (see RegistryFormat.h).
//
// Every change is written at once: under an exclusive lock on
// registry.reg.lock the file is read afresh, only the change is applied to
// what is there, and the result replaces the file atomically (temporary file
// in the same folder, fsync, rename, fsync of the folder). Several running
// instances therefore never lose each other's keys. A file that does not parse
// is renamed to registry.reg.broken-<time> with a message on stderr, and the
// program goes on with an empty hive. Temporary files that a crash left
// behind are removed by the next writer; the file they were meant to replace
// is still whole.
//
// TRegistry and TRegIniFile follow the class library's registry wrapper: the
// same calls, results and error texts.
#include "voxutils/RegistryFormat.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct stat;

class ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo final {
    TRegDataType RegData = rdUnknown;
    int DataSize = 0; // bytes as the registry counts them (texts in UTF-16 with their NUL)
};

namespace densora::registry {

// $XDG_CONFIG_HOME/Densora/registry.reg, or ~/.config/… when XDG_CONFIG_HOME
// is unset, empty or not absolute.
[[nodiscard]] std::string DefaultHivePath();

// One change to the hive; applied to the file's current content when saved.
struct Change final {
    enum Kind { CreateKey, SetValue, DeleteValue, DeleteKey } What = CreateKey;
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
    // when the file cannot be read or written; the file is then unchanged.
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

} // namespace densora::registry

// The registry wrapper, rooted at HKEY_CURRENT_USER.
class TRegistry {
public:
    TRegistry();                                  // the user's hive
    explicit TRegistry(const std::string& HivePath);
    virtual ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // Key is relative to the current key, or to the root with a leading
    // backslash. With CanCreate the key is made (and saved) when missing.
    // False when the key does not exist (or cannot be made); the current key
    // stays as it was then.
    bool OpenKey(const std::string& Key, bool CanCreate);
    void CloseKey(); // back to the root
    // Raises "Failed to create key %s" when the key cannot be made.
    bool CreateKey(const std::string& Key);
    bool DeleteKey(const std::string& Key);
    [[nodiscard]] bool KeyExists(const std::string& Key);
    [[nodiscard]] std::string CurrentPath() const; // without the root, e.g. "Software\Vox Software"
    [[nodiscard]] std::vector<std::string> GetKeyNames();
    [[nodiscard]] std::vector<std::string> GetValueNames();
    [[nodiscard]] bool HasSubKeys();

    [[nodiscard]] bool ValueExists(const std::string& Name);
    bool DeleteValue(const std::string& Name);
    // False when the value does not exist.
    bool GetDataInfo(const std::string& Name, TRegDataInfo& Value);
    [[nodiscard]] TRegDataType GetDataType(const std::string& Name); // rdUnknown when missing
    [[nodiscard]] int GetDataSize(const std::string& Name);          // -1 when missing
    // The raw type number (REG_SZ …), or nothing when missing.
    [[nodiscard]] std::optional<std::uint32_t> GetRawDataType(const std::string& Name);

    // Texts: the empty text for a missing value; "Invalid data type for '%s'"
    // unless the value is text or expandable text.
    [[nodiscard]] std::string ReadString(const std::string& Name);
    void WriteString(const std::string& Name, const std::string& Value);
    void WriteExpandString(const std::string& Name, const std::string& Value);
    // 32-bit numbers: "Failed to get data for '%s'" when missing or larger than
    // four bytes, "Invalid data type for '%s'" unless REG_DWORD.
    [[nodiscard]] std::int32_t ReadInteger(const std::string& Name);
    void WriteInteger(const std::string& Name, std::int32_t Value);
    [[nodiscard]] bool ReadBool(const std::string& Name) { return ReadInteger(Name) != 0; }
    void WriteBool(const std::string& Name, bool Value) { WriteInteger(Name, Value ? 1 : 0); }
    // Binary and other types: the number of bytes copied, 0 for a missing
    // value; "Invalid data type for '%s'" for text, expandable text and
    // numbers, or when the value is larger than BufSize.
    int ReadBinaryData(const std::string& Name, void* Buffer, int BufSize);
    void WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize);
    // REG_MULTI_SZ; the texts may not be empty nor hold a NUL.
    [[nodiscard]] std::vector<std::string> ReadMultiString(const std::string& Name);
    void WriteMultiString(const std::string& Name, const std::vector<std::string>& Values);
    // Any type, raw: data as RegistryFormat.h describes it.
    void WriteRaw(const std::string& Name, std::uint32_t Type, const std::string& Data);

    // Collects the changes between BeginUpdate and the matching EndUpdate
    // and saves them in one write. EndUpdate raises the error of the first
    // change when the save fails.
    void BeginUpdate();
    void EndUpdate();

protected:
    [[nodiscard]] const densora::registry::Key* CurrentKeyNode();
    [[nodiscard]] const densora::registry::Value* FindValue(const std::string& Name);
    // Applies one change and saves it (or queues it inside an update).
    void Apply(densora::registry::Change change, const std::string& errorText);
    [[nodiscard]] std::optional<std::vector<std::string>> Resolve(const std::string& Key) const;
    [[nodiscard]] const std::vector<std::string>& KeyPath() const noexcept { return current_; }
    void SetKeyPath(std::vector<std::string> path) { current_ = std::move(path); }

private:
    std::unique_ptr<densora::registry::HiveFile> hive_;
    std::vector<std::string> current_; // full path from the hive root
    int updateDepth_ = 0;
    std::string pendingError_; // the error text of the first staged change
};

// The ini-style view of a key: sections are its subkeys, identifiers their values.
class TRegIniFile : public TRegistry {
public:
    // Opens FileName (relative to HKEY_CURRENT_USER) and creates it when
    // missing.
    explicit TRegIniFile(const std::string& FileName);
    TRegIniFile(const std::string& HivePath, const std::string& FileName);

    using TRegistry::ReadBool;
    using TRegistry::ReadInteger;
    using TRegistry::ReadString;
    using TRegistry::WriteBool;
    using TRegistry::WriteInteger;
    using TRegistry::WriteString;

    // An empty Section means the file's key itself.
    [[nodiscard]] std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default);
    // "Failed to create key %s" when the section cannot be made, "Failed to
    // set data for '%s'" when the value cannot be written.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    // The text read as a decimal integer; text that is not one gives Default.
    [[nodiscard]] std::int32_t ReadInteger(const std::string& Section, const std::string& Ident, std::int32_t Default);
    void WriteInteger(const std::string& Section, const std::string& Ident, std::int32_t Value);
    [[nodiscard]] bool ReadBool(const std::string& Section, const std::string& Ident, bool Default);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

private:
    class SectionScope;
    void OpenFileKey(const std::string& FileName);
};

// Optional sign and decimal digits within 32 bits, nothing else.
[[nodiscard]] bool TryStrToInt(const std::string& Text, std::int32_t& Value);
