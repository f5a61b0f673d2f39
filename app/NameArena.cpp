#include "app/NameArena.h"

#include <cstring>

std::string_view TNameArena::Add(std::string_view name)
{
    if (name.empty())
        return {};
    if (name.size() > kBlockSize / 4) {
        // A long name gets a block of its own, so the shared ones stay full.
        auto block = std::make_unique<char[]>(name.size());
        std::memcpy(block.get(), name.data(), name.size());
        const char* at = block.get();
        // Kept ahead of the last block, which names go on filling.
        blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(block));
        return {at, name.size()};
    }
    if (kBlockSize - used_ < name.size()) {
        blocks_.push_back(std::make_unique<char[]>(kBlockSize));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, name.data(), name.size());
    used_ += name.size();
    return {at, name.size()};
}

void TNameArena::Clear() noexcept
{
    blocks_.clear();
    used_ = kBlockSize;
}
