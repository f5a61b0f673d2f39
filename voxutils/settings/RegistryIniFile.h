#pragma once
// TRegIniFile: the registry wrapper seen as an ini file.
#include "voxutils/settings/RegistryWrapper.h"

#include <cstdint>
#include <string>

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
    [[nodiscard]] std::string ReadString(const std::string& Section, const std::string& Ident,
                                         const std::string& Default);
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
