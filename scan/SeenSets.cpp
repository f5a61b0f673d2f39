#include "scan/SeenSets.h"

namespace densora::scan {

namespace {

std::uint64_t Mix(std::uint64_t x) noexcept
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

} // namespace

std::uint32_t SeenRegistry::Space(SpaceKind kind, std::uint64_t id)
{
    std::lock_guard lock(spacesMutex_);
    for (std::size_t i = 0; i < spaces_.size(); ++i)
        if (spaces_[i].first == kind && spaces_[i].second == id)
            return static_cast<std::uint32_t>(i);
    spaces_.emplace_back(kind, id);
    const std::size_t index = spaces_.size() - 1;
    if (index < extentSpace_.size())
        extentSpace_[index].store(kind == SpaceKind::Extents, std::memory_order_release);
    return static_cast<std::uint32_t>(index);
}

bool SeenRegistry::Pack(std::uint32_t space, std::uint64_t id, std::uint64_t& key)
{
    if (space >= extentSpace_.size())
        return false;
    // btrfs places data extents on sector boundaries, 4096 bytes at least.
    const unsigned shift = extentSpace_[space].load(std::memory_order_acquire) ? 12 : 0;
    if ((id & ((std::uint64_t{1} << shift) - 1)) != 0 || (id >> shift) >= (std::uint64_t{1} << 56))
        return false;
    key = (std::uint64_t{space} << 56) | (id >> shift);
    return true;
}

void SeenRegistry::Grow(Shard& s)
{
    std::vector<Slot> old;
    old.swap(s.slots);
    s.slots.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = s.slots.size() - 1;
    for (const Slot& o : old) {
        if (o.row == kEmpty)
            continue;
        std::size_t i = Mix((std::uint64_t{o.keyHigh} << 32) | o.keyLow) & mask;
        while (s.slots[i].row != kEmpty)
            i = (i + 1) & mask;
        s.slots[i] = o;
    }
}

SeenRegistry::Visit SeenRegistry::Again(Shard& s, std::uint32_t space, std::uint64_t id, std::uint32_t& firstRow,
                                        std::uint32_t row, bool forTotal)
{
    const bool total = forTotal && (firstRow & kInTotal) == 0;
    if (total)
        firstRow |= kInTotal;
    if ((firstRow & kRowBits) == row)
        return {false, total};
    // Met by another row before: new for this row only once.
    const bool fresh = s.others.emplace(id, (std::uint64_t{space} << 32) | row).second;
    return {fresh, total};
}

SeenRegistry::Visit SeenRegistry::Meet(std::uint32_t space, std::uint64_t id, std::uint32_t row, bool forTotal)
{
    row &= kRowBits;
    const std::uint32_t stored = row | (forTotal ? kInTotal : 0);
    std::uint64_t key = 0;
    if (!Pack(space, id, key)) {
        Shard& s = shards_[Mix(id ^ (std::uint64_t{space} << 56)) % kShards];
        std::lock_guard lock(s.m);
        const auto [it, inserted] = s.wide.try_emplace({id, space}, stored);
        if (inserted)
            return {true, forTotal};
        return Again(s, space, id, it->second, row, forTotal);
    }
    const std::uint64_t h = Mix(key);
    Shard& s = shards_[(h >> 58) % kShards];
    std::lock_guard lock(s.m);
    if ((s.used + 1) * 5 > s.slots.size() * 4)
        Grow(s);
    const std::size_t mask = s.slots.size() - 1;
    const auto low = static_cast<std::uint32_t>(key);
    const auto high = static_cast<std::uint32_t>(key >> 32);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Slot& slot = s.slots[i];
        if (slot.row == kEmpty) {
            slot = Slot{low, high, stored};
            ++s.used;
            return {true, forTotal};
        }
        if (slot.keyLow == low && slot.keyHigh == high)
            return Again(s, space, id, slot.row, row, forTotal);
    }
}

void SeenRegistry::Forget(std::uint32_t space, std::uint64_t id)
{
    std::uint64_t key = 0;
    if (!Pack(space, id, key)) {
        Shard& s = shards_[Mix(id ^ (std::uint64_t{space} << 56)) % kShards];
        std::lock_guard lock(s.m);
        s.wide.erase({id, space});
        return;
    }
    const std::uint64_t h = Mix(key);
    Shard& s = shards_[(h >> 58) % kShards];
    std::lock_guard lock(s.m);
    if (s.slots.empty())
        return;
    const std::size_t mask = s.slots.size() - 1;
    const auto low = static_cast<std::uint32_t>(key);
    const auto high = static_cast<std::uint32_t>(key >> 32);
    std::size_t hole = h & mask;
    for (;; hole = (hole + 1) & mask) {
        const Slot& slot = s.slots[hole];
        if (slot.row == kEmpty)
            return; // not remembered
        if (slot.keyLow == low && slot.keyHigh == high)
            break;
    }
    // Linear probing finds a thing by walking from its home slot to the first
    // empty one: the things after the hole that the hole now cuts off from
    // their home move back into it, one after the other.
    for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
        const Slot& o = s.slots[j];
        if (o.row == kEmpty)
            break;
        const std::size_t home = Mix((std::uint64_t{o.keyHigh} << 32) | o.keyLow) & mask;
        const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!reachable) {
            s.slots[hole] = o;
            hole = j;
        }
    }
    s.slots[hole] = Slot{};
    --s.used;
}

std::uint64_t SeenRegistry::Remembered()
{
    std::uint64_t n = 0;
    for (Shard& s : shards_) {
        std::lock_guard lock(s.m);
        n += s.used + s.wide.size() + s.others.size();
    }
    return n;
}

} // namespace densora::scan
