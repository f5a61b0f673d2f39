#include "voxutils/SizeText.h"

// Placeholder bodies; the real formatting replaces them.
std::string FormatByteSize(std::int32_t, std::int64_t Size) { return std::to_string(Size) + " Bytes"; }
std::pair<std::string, std::string> FormatSizePair(std::int64_t Size, std::int64_t OtherSize)
{
    return {std::to_string(Size / 1024) + " KB", std::to_string(OtherSize / 1024) + " KB"};
}
std::int32_t ExtractNumber(const std::string&) { return 0; }
std::int64_t SavingPercent(std::int64_t, std::int64_t) { return 0; }
std::string SavingText(std::int64_t Size, std::int64_t OnDisk) { return std::to_string(SavingPercent(Size, OnDisk)) + " %"; }
