#pragma once
// TRegistry: the registry wrapper over the settings hive file, with the class
// library's calls, results and error texts.
#include "voxutils/settings/RegistryHiveFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TRegDataType {
    rdUnknown,
    rdString,
    rdExpandString,
    rdInteger,
    rdBinary
};

struct TRegDataInfo final {
    TRegDataType RegData = rdUnknown;
    int DataSize = 0; // bytes as the registry counts them (texts in UTF-16 with their NUL)
};

// The registry wrapper, rooted at HKEY_CURRENT_USER.
class TRegistry {
public:
    TRegistry(); // the user's hive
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
    [[nodiscard]] const densora::voxutils::registry::Key* CurrentKeyNode();
    [[nodiscard]] const densora::voxutils::registry::Value* FindValue(const std::string& Name);
    // Applies one change and saves it (or queues it inside an update).
    void Apply(densora::voxutils::registry::Change change, const std::string& errorText);
    [[nodiscard]] std::optional<std::vector<std::string>> Resolve(const std::string& Key) const;
    [[nodiscard]] const std::vector<std::string>& KeyPath() const noexcept { return current_; }
    void SetKeyPath(std::vector<std::string> path) { current_ = std::move(path); }

private:
    std::unique_ptr<densora::voxutils::registry::HiveFile> hive_;
    std::vector<std::string> current_; // full path from the hive root
    int updateDepth_ = 0;
    std::string pendingError_; // the error text of the first staged change
};
