#include "voxutils/settings/RegistryIniFile.h"

#include <utility>

bool TryStrToInt(const std::string& Text, std::int32_t& Value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-'))
        negative = Text[i++] == '-';
    if (i == Text.size())
        return false;
    long long v = 0;
    for (; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > 2147483648LL)
            return false;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL)
        return false;
    Value = static_cast<std::int32_t>(v);
    return true;
}

TRegIniFile::TRegIniFile(const std::string& FileName) : TRegistry()
{
    OpenFileKey(FileName);
}

TRegIniFile::TRegIniFile(const std::string& HivePath, const std::string& FileName) : TRegistry(HivePath)
{
    OpenFileKey(FileName);
}

void TRegIniFile::OpenFileKey(const std::string& FileName)
{
    // Like the class library, a key that cannot be made is no error here:
    // reads then give their defaults and the first write reports the fault,
    // and meanwhile the wrapper stays on the key it was meant for.
    CloseKey();
    if (!OpenKey(FileName, true))
        if (const auto path = Resolve(FileName))
            SetKeyPath(*path);
}

// Switches the wrapper to a section for one call and back.
class TRegIniFile::SectionScope final {
public:
    explicit SectionScope(TRegIniFile& ini) : ini_(ini), saved_(ini.KeyPath()) {}
    ~SectionScope() { ini_.SetKeyPath(std::move(saved_)); }
    SectionScope(const SectionScope&) = delete;
    SectionScope& operator=(const SectionScope&) = delete;

private:
    TRegIniFile& ini_;
    std::vector<std::string> saved_;
};

std::string TRegIniFile::ReadString(const std::string& Section, const std::string& Ident, const std::string& Default)
{
    SectionScope scope(*this);
    if (!Section.empty() && !OpenKey(Section, false))
        return Default;
    if (!ValueExists(Ident))
        return Default;
    return TRegistry::ReadString(Ident);
}

void TRegIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value)
{
    SectionScope scope(*this);
    if (Section.empty()) {
        TRegistry::WriteString(Ident, Value);
        return;
    }
    // The section and its value go to the file in one write; should it fail,
    // the section is what could not be made.
    BeginUpdate();
    try {
        CreateKey(Section);
        if (!OpenKey(Section, false))
            throw ERegistryException("Failed to create key " + Section);
        TRegistry::WriteString(Ident, Value);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

std::int32_t TRegIniFile::ReadInteger(const std::string& Section, const std::string& Ident, std::int32_t Default)
{
    SectionScope scope(*this);
    if (!Section.empty() && !OpenKey(Section, false))
        return Default;
    if (!ValueExists(Ident))
        return Default;
    std::int32_t v = 0;
    return TryStrToInt(TRegistry::ReadString(Ident), v) ? v : Default;
}

void TRegIniFile::WriteInteger(const std::string& Section, const std::string& Ident, std::int32_t Value)
{
    WriteString(Section, Ident, std::to_string(Value));
}

bool TRegIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default)
{
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TRegIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value)
{
    WriteString(Section, Ident, Value ? "1" : "0");
}
