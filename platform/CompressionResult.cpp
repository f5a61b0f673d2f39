#include "platform/CompressionResult.h"

#include "platform/Compression.h"

#include <algorithm>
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
    alreadyCompressed += other.alreadyCompressed;
    for (std::string& note : other.notes)
        Note(std::move(note));
    other.notes.clear();
    refusals.insert(refusals.end(), std::make_move_iterator(other.refusals.begin()),
                    std::make_move_iterator(other.refusals.end()));
    other.refusals.clear();
}

void CompressionResult::Note(std::string text)
{
    if (std::find(notes.begin(), notes.end(), text) == notes.end())
        notes.push_back(std::move(text));
}

} // namespace densora::platform
