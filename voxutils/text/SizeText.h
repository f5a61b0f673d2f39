#pragma once
// Byte counts as the short texts of the list and the totals, and the number
// read back out of such a text for sorting.
#include "voxutils/text/FormatSettings.h"

#include <cstdint>
#include <string>
#include <utility>

// Number with the locale's thousands separator and Decimals decimals, a blank,
// a unit word from "Bytes" to "TB" (past "TB" the number grows, the unit stays).
[[nodiscard]] std::string FormatByteSize(std::int32_t Decimals, std::int64_t Size);
// The same with the given separators instead of the locale's.
[[nodiscard]] std::string FormatByteSize(std::int32_t Decimals, std::int64_t Size, const TFormatSettings& Settings);

// The same in powers of 1000 (the command line's --si): "Bytes", "kB", "MB",
// "GB", "TB", with the locale's separators. The window keeps the units above.
[[nodiscard]] std::string FormatByteSizeSi(std::int32_t Decimals, std::int64_t Size);

// Two whole numbers in one unit ("KB" … "TB") chosen by Size: {size text, other text}.
[[nodiscard]] std::pair<std::string, std::string> FormatSizePair(std::int64_t Size, std::int64_t OtherSize);

// FormatSizePair in powers of 1000: "kB" … "TB".
[[nodiscard]] std::pair<std::string, std::string> FormatSizePairSi(std::int64_t Size, std::int64_t OtherSize);

// The first non-zero whole 32-bit word of Text, else 0.
[[nodiscard]] std::int32_t ExtractNumber(const std::string& Text);

// The saving of a (size, size on disk) pair in whole percent, rounded half to
// even; 0 when size is not positive. Negative when the file is larger on disk.
[[nodiscard]] std::int64_t SavingPercent(std::int64_t Size, std::int64_t OnDisk);
// SavingPercent followed by " %".
[[nodiscard]] std::string SavingText(std::int64_t Size, std::int64_t OnDisk);
