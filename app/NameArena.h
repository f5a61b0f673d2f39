#pragma once
// TNameArena: the exact bytes of many names, packed in large blocks, so that a
// row keeps only where its name is. A name stays where it was put until
// Clear; nothing is freed one by one.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class TNameArena final {
public:
    // A copy of name, valid until Clear.
    [[nodiscard]] std::string_view Add(std::string_view name);
    void Clear() noexcept;

private:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = kBlockSize; // in the last block; full: the next name opens a block
};
