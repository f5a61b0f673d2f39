#include "voxutils/settings/RegistryWrapper.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

using densora::voxutils::registry::Change;
using densora::voxutils::registry::HiveFile;

namespace {

constexpr const char* CurrentUser = "HKEY_CURRENT_USER";

std::string Format(const char* pattern, const std::string& arg)
{
    std::string out(pattern);
    const std::size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, arg);
    return out;
}

[[noreturn]] void RaiseCreateFailed(const std::string& key)
{
    throw ERegistryException(Format("Failed to create key %s", key));
}
[[noreturn]] void RaiseSetFailed(const std::string& name)
{
    throw ERegistryException(Format("Failed to set data for '%s'", name));
}
[[noreturn]] void RaiseGetFailed(const std::string& name)
{
    throw ERegistryException(Format("Failed to get data for '%s'", name));
}
[[noreturn]] void RaiseReadError(const std::string& name)
{
    throw ERegistryException(Format("Invalid data type for '%s'", name));
}

TRegDataType DataTypeOf(std::uint32_t type)
{
    switch (type) {
    case densora::voxutils::registry::REG_SZ:
        return rdString;
    case densora::voxutils::registry::REG_EXPAND_SZ:
        return rdExpandString;
    case densora::voxutils::registry::REG_DWORD:
        return rdInteger;
    case densora::voxutils::registry::REG_BINARY:
        return rdBinary;
    default:
        return rdUnknown;
    }
}

// The bytes as the registry hands them out: texts in UTF-16LE with their NUL
// (a text list with one more), everything else as stored.
std::string RawBytes(const densora::voxutils::registry::Value& v)
{
    switch (v.Type) {
    case densora::voxutils::registry::REG_SZ:
    case densora::voxutils::registry::REG_EXPAND_SZ:
    case densora::voxutils::registry::REG_MULTI_SZ:
        return densora::voxutils::registry::Utf16LeBytes(densora::voxutils::registry::BytesToUtf16(v.Data) + u'\0');
    default:
        return v.Data;
    }
}

int DataSizeOf(const densora::voxutils::registry::Value& v)
{
    return static_cast<int>(RawBytes(v).size());
}

} // namespace

TRegistry::TRegistry() : TRegistry(densora::voxutils::registry::DefaultHivePath()) {}

TRegistry::TRegistry(const std::string& HivePath) : hive_(std::make_unique<HiveFile>(HivePath)), current_{CurrentUser}
{
    hive_->Refresh();
}

TRegistry::~TRegistry()
{
    if (updateDepth_ > 0 && hive_->HasStaged()) {
        try {
            hive_->Commit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Densora: %s: %s\n", pendingError_.c_str(), e.what());
        }
    }
}

std::optional<std::vector<std::string>> TRegistry::Resolve(const std::string& Key) const
{
    const auto names = densora::voxutils::registry::SplitKeyPath(Key);
    if (!names)
        return std::nullopt;
    std::vector<std::string> path =
        (!Key.empty() && Key.front() == '\\') ? std::vector<std::string>{CurrentUser} : current_;
    path.insert(path.end(), names->begin(), names->end());
    if (path.size() > densora::voxutils::registry::kMaxKeyDepth + 1)
        return std::nullopt; // the file could not carry it
    return path;
}

const densora::voxutils::registry::Key* TRegistry::CurrentKeyNode()
{
    hive_->Refresh();
    return hive_->Root().Find(current_);
}

const densora::voxutils::registry::Value* TRegistry::FindValue(const std::string& Name)
{
    const densora::voxutils::registry::Key* k = CurrentKeyNode();
    return k != nullptr ? k->FindValue(Name) : nullptr;
}

void TRegistry::Apply(Change change, const std::string& errorText)
{
    if (updateDepth_ > 0) {
        if (!hive_->HasStaged())
            pendingError_ = errorText;
        hive_->Stage(std::move(change));
        return;
    }
    try {
        hive_->Save({change});
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Densora: %s\n", e.what());
        throw ERegistryException(errorText);
    }
}

void TRegistry::BeginUpdate()
{
    ++updateDepth_;
}

void TRegistry::EndUpdate()
{
    if (updateDepth_ == 0 || --updateDepth_ > 0)
        return;
    try {
        hive_->Commit();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Densora: %s\n", e.what());
        throw ERegistryException(pendingError_);
    }
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate)
{
    const auto path = Resolve(Key);
    if (!path)
        return false;
    hive_->Refresh();
    if (hive_->Root().Find(*path) == nullptr) {
        if (!CanCreate)
            return false;
        try {
            Apply(Change{Change::CreateKey, *path, {}, 0, {}}, Format("Failed to create key %s", Key));
        } catch (const ERegistryException&) {
            return false;
        }
    }
    current_ = *path;
    return true;
}

void TRegistry::CloseKey()
{
    current_ = {CurrentUser};
}

bool TRegistry::CreateKey(const std::string& Key)
{
    const auto path = Resolve(Key);
    if (!path)
        RaiseCreateFailed(Key);
    hive_->Refresh();
    if (hive_->Root().Find(*path) == nullptr)
        Apply(Change{Change::CreateKey, *path, {}, 0, {}}, Format("Failed to create key %s", Key));
    return true;
}

bool TRegistry::DeleteKey(const std::string& Key)
{
    const auto path = Resolve(Key);
    if (!path || path->size() <= 1)
        return false;
    hive_->Refresh();
    if (hive_->Root().Find(*path) == nullptr)
        return false;
    try {
        Apply(Change{Change::DeleteKey, *path, {}, 0, {}}, Format("Failed to delete key %s", Key));
    } catch (const ERegistryException&) {
        return false;
    }
    return true;
}

bool TRegistry::KeyExists(const std::string& Key)
{
    const auto path = Resolve(Key);
    if (!path)
        return false;
    hive_->Refresh();
    return hive_->Root().Find(*path) != nullptr;
}

std::string TRegistry::CurrentPath() const
{
    std::string out;
    for (std::size_t i = 1; i < current_.size(); ++i) {
        if (i > 1)
            out += '\\';
        out += current_[i];
    }
    return out;
}

std::vector<std::string> TRegistry::GetKeyNames()
{
    std::vector<std::string> names;
    if (const auto* k = CurrentKeyNode())
        for (const auto& sub : k->SubKeys())
            names.push_back(sub->Name());
    return names;
}

std::vector<std::string> TRegistry::GetValueNames()
{
    std::vector<std::string> names;
    if (const auto* k = CurrentKeyNode())
        for (const auto& v : k->Values())
            names.push_back(v.Name);
    return names;
}

bool TRegistry::HasSubKeys()
{
    const auto* k = CurrentKeyNode();
    return k != nullptr && !k->SubKeys().empty();
}

bool TRegistry::ValueExists(const std::string& Name)
{
    return FindValue(Name) != nullptr;
}

bool TRegistry::DeleteValue(const std::string& Name)
{
    if (!ValueExists(Name))
        return false;
    try {
        Apply(Change{Change::DeleteValue, current_, Name, 0, {}}, Format("Failed to delete value '%s'", Name));
    } catch (const ERegistryException&) {
        return false;
    }
    return true;
}

bool TRegistry::GetDataInfo(const std::string& Name, TRegDataInfo& Value)
{
    const auto* v = FindValue(Name);
    if (v == nullptr) {
        Value = TRegDataInfo{};
        return false;
    }
    Value.RegData = DataTypeOf(v->Type);
    Value.DataSize = DataSizeOf(*v);
    return true;
}

TRegDataType TRegistry::GetDataType(const std::string& Name)
{
    TRegDataInfo info;
    return GetDataInfo(Name, info) ? info.RegData : rdUnknown;
}

int TRegistry::GetDataSize(const std::string& Name)
{
    TRegDataInfo info;
    return GetDataInfo(Name, info) ? info.DataSize : -1;
}

std::optional<std::uint32_t> TRegistry::GetRawDataType(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return std::nullopt;
    return v->Type;
}

std::string TRegistry::ReadString(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return {};
    if (v->Type != densora::voxutils::registry::REG_SZ && v->Type != densora::voxutils::registry::REG_EXPAND_SZ)
        RaiseReadError(Name);
    return v->Data;
}

void TRegistry::WriteRaw(const std::string& Name, std::uint32_t Type, const std::string& Data)
{
    if (!densora::voxutils::registry::IsValidValueName(Name))
        RaiseSetFailed(Name);
    Apply(Change{Change::SetValue, current_, Name, Type, Data}, Format("Failed to set data for '%s'", Name));
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value)
{
    WriteRaw(Name, densora::voxutils::registry::REG_SZ, Value);
}

void TRegistry::WriteExpandString(const std::string& Name, const std::string& Value)
{
    WriteRaw(Name, densora::voxutils::registry::REG_EXPAND_SZ, Value);
}

std::int32_t TRegistry::ReadInteger(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr || DataSizeOf(*v) > 4)
        RaiseGetFailed(Name);
    if (v->Type != densora::voxutils::registry::REG_DWORD)
        RaiseReadError(Name);
    std::uint32_t d = 0;
    for (std::size_t i = v->Data.size(); i > 0; --i)
        d = (d << 8) | static_cast<unsigned char>(v->Data[i - 1]);
    return static_cast<std::int32_t>(d);
}

void TRegistry::WriteInteger(const std::string& Name, std::int32_t Value)
{
    const auto u = static_cast<std::uint32_t>(Value);
    std::string data(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        data[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    WriteRaw(Name, densora::voxutils::registry::REG_DWORD, data);
}

int TRegistry::ReadBinaryData(const std::string& Name, void* Buffer, int BufSize)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return 0;
    const TRegDataType type = DataTypeOf(v->Type);
    const std::string bytes = RawBytes(*v);
    const int size = static_cast<int>(bytes.size());
    if ((type != rdBinary && type != rdUnknown) || size > BufSize)
        RaiseReadError(Name);
    if (size > 0)
        std::memcpy(Buffer, bytes.data(), bytes.size());
    return size;
}

void TRegistry::WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize)
{
    if (BufSize < 0 || (Buffer == nullptr && BufSize > 0))
        RaiseSetFailed(Name);
    WriteRaw(Name, densora::voxutils::registry::REG_BINARY,
             std::string(static_cast<const char*>(Buffer), static_cast<std::size_t>(BufSize)));
}

std::vector<std::string> TRegistry::ReadMultiString(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return {};
    if (v->Type != densora::voxutils::registry::REG_MULTI_SZ)
        RaiseReadError(Name);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < v->Data.size()) {
        std::size_t end = v->Data.find('\0', start);
        if (end == std::string::npos)
            end = v->Data.size();
        out.push_back(v->Data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void TRegistry::WriteMultiString(const std::string& Name, const std::vector<std::string>& Values)
{
    std::string data;
    for (const std::string& s : Values) {
        // An empty text would end the list early when read back.
        if (s.empty() || s.find('\0') != std::string::npos)
            RaiseSetFailed(Name);
        data += s;
        data += '\0';
    }
    WriteRaw(Name, densora::voxutils::registry::REG_MULTI_SZ, data);
}
