#pragma once
// One key of the settings hive in memory: its values and its subkeys, found
// by name without regard to ASCII case, keeping the case they were created
// with. The file form of a tree of keys is RegistryFormat.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace densora::voxutils::registry {

constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_MULTI_SZ = 7;
constexpr std::uint32_t REG_QWORD = 11;

// Data: the text for REG_SZ and REG_EXPAND_SZ; for REG_MULTI_SZ every text
// followed by a NUL byte; four little-endian bytes for REG_DWORD; the raw
// bytes for every other type.
struct Value final {
    std::string Name; // empty: the key's default value, "@" in the file
    std::uint32_t Type = REG_NONE;
    std::string Data;
    bool operator==(const Value&) const = default;
};

class Key final {
public:
    explicit Key(std::string name = {}) : name_(std::move(name)) {}
    Key(const Key& other);
    Key& operator=(const Key& other);
    Key(Key&&) noexcept = default;
    Key& operator=(Key&&) noexcept = default;

    [[nodiscard]] const std::string& Name() const noexcept { return name_; }
    // In creation order. Pointers from FindValue stay valid until the next
    // DeleteValue followed by a call of Values.
    [[nodiscard]] const std::vector<Value>& Values() const;
    // In name order (without regard to ASCII case), as the registry
    // enumerates them. Pointers to subkeys stay valid until they are deleted.
    [[nodiscard]] const std::vector<std::unique_ptr<Key>>& SubKeys() const;

    [[nodiscard]] const Key* FindSubKey(std::string_view name) const;
    [[nodiscard]] Key* FindSubKey(std::string_view name);
    // The existing subkey of that name, or a new one (kept in name order).
    Key& CreateSubKey(std::string_view name);
    bool DeleteSubKey(std::string_view name); // with everything below it

    [[nodiscard]] const Value* FindValue(std::string_view name) const;
    // Replaces the data and type of an existing value (its name's case stays);
    // new values go to the end, as the registry lists them in creation order.
    void SetValue(std::string_view name, std::uint32_t type, std::string data);
    bool DeleteValue(std::string_view name);

    // A path of subkey names; an empty path is this key.
    [[nodiscard]] const Key* Find(const std::vector<std::string>& path) const;
    [[nodiscard]] Key* Find(const std::vector<std::string>& path);
    Key& Create(const std::vector<std::string>& path);
    bool Delete(const std::vector<std::string>& path);

    friend bool operator==(const Key& a, const Key& b);

private:
    std::string name_;
    // Drops the deleted values from values_ and renumbers the index.
    void Compact() const;

    // A deleted value only leaves a mark in erased_ until Values is asked for
    // or the marks make up half of values_, so that deleting many values one
    // by one does not move the rest along each time.
    mutable std::vector<Value> values_;
    mutable std::vector<bool> erased_; // as long as values_
    mutable std::size_t erasedCount_ = 0;
    // Each live value's place in values_, by its name in upper case: a key
    // with many values must not look through all of them for every one it
    // reads.
    mutable std::unordered_map<std::string, std::size_t> valueIndex_;
    // Subkeys are put in name order only when they are listed: a file of
    // many siblings in any order must not move all the others along for each
    // one it adds. While they come in name order (as in every file we write)
    // the list simply stays sorted and a search by halves finds them. The
    // first one out of order, or the first deletion, sets up subKeyIndex_;
    // from then on new subkeys sit at the end of subKeys_ until the next
    // listing, a deleted one leaves an empty slot, and the index finds them.
    using SubKeyList = std::vector<std::unique_ptr<Key>>;
    void IndexSubKeys();
    // Drops the empty slots and sorts subKeys_ when needed.
    void TidySubKeys() const;
    mutable SubKeyList subKeys_;
    mutable bool subKeysSorted_ = true;
    mutable std::size_t emptySubKeySlots_ = 0;
    mutable std::size_t slot_ = 0; // this key's place in its parent's subKeys_
    // By the name in upper case; none: subKeys_ is sorted, without empty slots.
    std::unique_ptr<std::unordered_map<std::string, Key*>> subKeyIndex_;
};

[[nodiscard]] bool NamesEqual(std::string_view a, std::string_view b) noexcept;

} // namespace densora::voxutils::registry
