#include "voxutils/settings/RegistryKey.h"

#include <algorithm>

namespace densora::voxutils::registry {

namespace {

char FoldAscii(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Subkeys stay ordered the way the registry enumerates them: by name without
// regard to ASCII case.
bool NameLess(std::string_view a, std::string_view b) noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(FoldAscii(a[i]));
        const auto y = static_cast<unsigned char>(FoldAscii(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

std::string FoldedName(std::string_view name)
{
    std::string folded(name);
    for (char& c : folded)
        c = FoldAscii(c);
    return folded;
}

} // namespace

bool NamesEqual(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

Key::Key(const Key& other) : name_(other.name_)
{
    other.Compact();
    other.TidySubKeys();
    values_ = other.values_;
    erased_ = other.erased_;
    valueIndex_ = other.valueIndex_;
    // The tidied list is sorted and whole: the copy needs no index (yet).
    subKeys_.reserve(other.subKeys_.size());
    for (const auto& sub : other.subKeys_) {
        auto copy = std::make_unique<Key>(*sub);
        copy->slot_ = subKeys_.size();
        subKeys_.push_back(std::move(copy));
    }
}

Key& Key::operator=(const Key& other)
{
    if (this != &other) {
        Key copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Key::TidySubKeys() const
{
    if (emptySubKeySlots_ > 0) {
        std::erase(subKeys_, nullptr);
        emptySubKeySlots_ = 0;
    }
    if (!subKeysSorted_) {
        std::sort(subKeys_.begin(), subKeys_.end(), [](const std::unique_ptr<Key>& a, const std::unique_ptr<Key>& b) {
            return NameLess(a->name_, b->name_);
        });
        subKeysSorted_ = true;
    }
    for (std::size_t i = 0; i < subKeys_.size(); ++i)
        subKeys_[i]->slot_ = i;
}

const std::vector<std::unique_ptr<Key>>& Key::SubKeys() const
{
    if (emptySubKeySlots_ > 0 || !subKeysSorted_)
        TidySubKeys();
    return subKeys_;
}

const Key* Key::FindSubKey(std::string_view name) const
{
    if (subKeyIndex_) {
        const auto it = subKeyIndex_->find(FoldedName(name));
        return it != subKeyIndex_->end() ? it->second : nullptr;
    }
    const auto at =
        std::lower_bound(subKeys_.begin(), subKeys_.end(), name,
                         [](const std::unique_ptr<Key>& k, std::string_view n) { return NameLess(k->name_, n); });
    return at != subKeys_.end() && NamesEqual((*at)->name_, name) ? at->get() : nullptr;
}

void Key::IndexSubKeys()
{
    auto index = std::make_unique<std::unordered_map<std::string, Key*>>();
    index->reserve(subKeys_.size() + 1);
    for (const auto& sub : subKeys_)
        index->emplace(FoldedName(sub->name_), sub.get());
    subKeyIndex_ = std::move(index);
}

Key* Key::FindSubKey(std::string_view name)
{
    return const_cast<Key*>(static_cast<const Key*>(this)->FindSubKey(name));
}

Key& Key::CreateSubKey(std::string_view name)
{
    if (!subKeyIndex_) {
        if (Key* existing = FindSubKey(name))
            return *existing;
        if (subKeys_.empty() || NameLess(subKeys_.back()->name_, name)) {
            subKeys_.push_back(std::make_unique<Key>(std::string(name)));
            subKeys_.back()->slot_ = subKeys_.size() - 1;
            return *subKeys_.back();
        }
        IndexSubKeys(); // out of order: from now on by the index
    }
    const auto [it, added] = subKeyIndex_->emplace(FoldedName(name), nullptr);
    if (!added)
        return *it->second;
    try {
        auto sub = std::make_unique<Key>(std::string(name));
        sub->slot_ = subKeys_.size();
        // Still in order since the last listing: nothing to sort then.
        if (subKeysSorted_ && !subKeys_.empty()) {
            const Key* last = subKeys_.back().get();
            subKeysSorted_ = last != nullptr && NameLess(last->name_, name);
        }
        subKeys_.push_back(std::move(sub));
        it->second = subKeys_.back().get();
    } catch (...) {
        subKeyIndex_->erase(it);
        throw;
    }
    return *it->second;
}

bool Key::DeleteSubKey(std::string_view name)
{
    if (!subKeyIndex_) {
        if (FindSubKey(name) == nullptr)
            return false;
        IndexSubKeys();
    }
    const auto it = subKeyIndex_->find(FoldedName(name));
    if (it == subKeyIndex_->end())
        return false;
    const std::size_t slot = it->second->slot_;
    subKeyIndex_->erase(it);
    subKeys_[slot].reset();
    ++emptySubKeySlots_;
    // Deleting many one by one leaves many empty slots; drop them now and
    // then, so that the list never holds more empty slots than subkeys.
    if (emptySubKeySlots_ * 2 > subKeys_.size())
        TidySubKeys();
    return true;
}

const std::vector<Value>& Key::Values() const
{
    Compact();
    return values_;
}

void Key::Compact() const
{
    if (erasedCount_ == 0)
        return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (erased_[i])
            continue;
        if (kept != i) {
            values_[kept] = std::move(values_[i]);
            valueIndex_[FoldedName(values_[kept].Name)] = kept;
        }
        ++kept;
    }
    values_.resize(kept);
    erased_.assign(kept, false);
    erasedCount_ = 0;
}

const Value* Key::FindValue(std::string_view name) const
{
    const auto it = valueIndex_.find(FoldedName(name));
    return it != valueIndex_.end() ? &values_[it->second] : nullptr;
}

void Key::SetValue(std::string_view name, std::uint32_t type, std::string data)
{
    const auto [it, added] = valueIndex_.emplace(FoldedName(name), values_.size());
    if (!added) {
        Value& v = values_[it->second];
        v.Type = type;
        v.Data = std::move(data);
        return;
    }
    values_.push_back(Value{std::string(name), type, std::move(data)});
    erased_.push_back(false);
}

bool Key::DeleteValue(std::string_view name)
{
    const auto it = valueIndex_.find(FoldedName(name));
    if (it == valueIndex_.end())
        return false;
    erased_[it->second] = true;
    values_[it->second] = Value{};
    valueIndex_.erase(it);
    if (++erasedCount_ * 2 > values_.size())
        Compact();
    return true;
}

const Key* Key::Find(const std::vector<std::string>& path) const
{
    const Key* k = this;
    for (const std::string& name : path) {
        k = k->FindSubKey(name);
        if (k == nullptr)
            return nullptr;
    }
    return k;
}

Key* Key::Find(const std::vector<std::string>& path)
{
    return const_cast<Key*>(static_cast<const Key*>(this)->Find(path));
}

Key& Key::Create(const std::vector<std::string>& path)
{
    Key* k = this;
    for (const std::string& name : path)
        k = &k->CreateSubKey(name);
    return *k;
}

bool Key::Delete(const std::vector<std::string>& path)
{
    if (path.empty())
        return false;
    Key* k = this;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        k = k->FindSubKey(path[i]);
        if (k == nullptr)
            return false;
    }
    return k->DeleteSubKey(path.back());
}

bool operator==(const Key& a, const Key& b)
{
    if (a.name_ != b.name_ || a.Values() != b.Values() || a.SubKeys().size() != b.SubKeys().size())
        return false;
    for (std::size_t i = 0; i < a.subKeys_.size(); ++i)
        if (!(*a.subKeys_[i] == *b.subKeys_[i]))
            return false;
    return true;
}

} // namespace densora::voxutils::registry
