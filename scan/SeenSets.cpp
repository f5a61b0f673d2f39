/*
 * Tells whether an inode or extent is new to a row and to the whole scan. Space numbers each
 * device or file system; Meet hashes that number with the id to find a locked shard and slot. The
 * slot keeps the first row, the shard's side set later ones.
 */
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
    return static_cast<std::uint32_t>(spaces_.size() - 1);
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
        // Must match the hash in Meet, or moved entries would not be found.
        std::size_t i = Mix(o.id ^ (std::uint64_t{o.space} << 56)) & mask;
        while (s.slots[i].row != kEmpty)
            i = (i + 1) & mask;
        s.slots[i] = o;
    }
}

// row must not be 0xFFFFFFFF, which marks an empty slot.
SeenRegistry::Visit SeenRegistry::Meet(std::uint32_t space, std::uint64_t id, std::uint32_t row)
{
    const std::uint64_t h = Mix(id ^ (std::uint64_t{space} << 56));
    Shard& s = shards_[(h >> 58) % kShards];
    std::lock_guard lock(s.m);
    // Growing first leaves an empty slot to end the probe below: 64 slots double once 44 are used.
    if ((s.used + 1) * 10 > s.slots.size() * 7)
        Grow(s);
    const std::size_t mask = s.slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Slot& slot = s.slots[i];
        if (slot.row == kEmpty) {
            slot = Slot{id, space, row};
            ++s.used;
            return {true, true};
        }
        if (slot.id == id && slot.space == space) {
            // If row 3 came first, row 5 gets {true, false} once, then {false, false}.
            if (slot.row == row)
                return {false, false};
            // Met by another row before: new for this row only once.
            const bool fresh = s.others.emplace(id, (std::uint64_t{space} << 32) | row).second;
            return {fresh, false};
        }
    }
}

std::uint64_t SeenRegistry::Remembered()
{
    std::uint64_t n = 0;
    // Shards are locked in turn, so during a scan the sum is approximate.
    for (Shard& s : shards_) {
        std::lock_guard lock(s.m);
        n += s.used + s.others.size();
    }
    return n;
}

} // namespace densora::scan
