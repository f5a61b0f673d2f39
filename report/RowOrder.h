#pragma once
// The order of result rows as the window's list sorts them: comparisons of the
// displayed texts, so the window and the command-line report agree exactly.
#include <cstdint>
#include <string>

// What a row shows: its caption and the three column texts, and whether it is a folder.
struct TRowTexts final {
    std::string Caption;
    std::string SizeText;   // "Size" column, e.g. "1234 KB"
    std::string OnDiskText; // "Compresed" column, same unit as SizeText
    std::string RatioText;  // "Ratio" column, e.g. "12 %"
    bool IsFolder = false;
};

// Ascending comparison for column 0 "Name", 1 "Size", 2 "Compresed", 3 "Ratio":
// negative when a sorts before b, positive after, 0 when equal. A descending
// list negates the answer. Any other column compares equal.
//  - Name: files before folders, then the captions byte by byte with only a-z
//    folded to upper case (a prefix sorts first).
//  - Size, Compresed: by the unit letter (K < M < G < T), then by the number shown.
//  - Ratio: by the percentage shown.
[[nodiscard]] std::int32_t ListCompareRows(const TRowTexts& a, const TRowTexts& b, int column);

// The caption comparison alone.
[[nodiscard]] std::int32_t CompareCaptions(const std::string& a, const std::string& b);
