#pragma once
// How the list orders rows: a stable sort that survives any compare
// procedure, and the built-in comparison of two cell texts.
#include "listview/ListItem.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

using TRowCompare = std::function<int(const TListItem*, const TListItem*)>;

// Stable merge sort that stays in bounds whatever the compare procedure
// answers (a user's procedure need not be a strict weak order, which the
// standard sorts require).
void StableSortRows(std::vector<std::unique_ptr<TListItem>>& rows, const TRowCompare& compare);

// The built-in comparison of two cell texts, for ascending order: as
// date-times when both read as one, else as numbers when both read as one,
// else as texts in the user's locale, case-sensitive. -1, 0 or 1.
[[nodiscard]] int CompareCellTexts(const QString& t1, const QString& t2);
