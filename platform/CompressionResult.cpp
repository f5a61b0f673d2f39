/*
 * Records refused entries with the sentence for their status, and folds one tally into another; a
 * merged result loses its refusals but keeps its counts, so merging it twice counts double.
 */
#include "platform/CompressionResult.h"

#include "platform/Compression.h"

#include <iterator>

namespace densora::platform {

void CompressionResult::Refuse(std::string path, CompressionStatus status)
{
    refusals.push_back(CompressionRefusal{std::move(path), CompressionStatusReason(status), status});
}

void CompressionResult::Merge(CompressionResult&& other)
{
    switched += other.switched;
    passedOver += other.passedOver;
    refusals.insert(refusals.end(), std::make_move_iterator(other.refusals.begin()),
                    std::make_move_iterator(other.refusals.end()));
    other.refusals.clear();
}

} // namespace densora::platform
