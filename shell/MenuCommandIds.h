#pragma once
// Command identifiers of menu items. Every new item takes the lowest number
// not in use and gives it back when it goes. The shell components hold 0 to
// 255 for the whole run, so every item of the application is numbered 256 or
// higher and none can be mistaken for a shell command (1 to 255).
#include <cstdint>
#include <mutex>
#include <set>

namespace densora::shell {

inline constexpr int kReservedMenuCommands = 256;

class CommandIdPool final {
public:
    // The lowest identifier not in use.
    [[nodiscard]] int Acquire();
    void Release(int id);
    [[nodiscard]] bool InUse(int id) const;

private:
    mutable std::mutex mutex_;
    std::set<int> used_;
};

// The process's pool, with 0 to 255 already held by the shell components.
[[nodiscard]] CommandIdPool& MenuCommandIds();

} // namespace densora::shell
