#include "listview/ListCompare.h"

#include "listview/LocaleParse.h"

#include <algorithm>

void StableSortRows(std::vector<std::unique_ptr<TListItem>>& rows, const TRowCompare& compare)
{
    const std::size_t n = rows.size();
    std::vector<std::unique_ptr<TListItem>> tmp(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                tmp[k++] = compare(rows[j].get(), rows[i].get()) < 0 ? std::move(rows[j++]) : std::move(rows[i++]);
            while (i < mid)
                tmp[k++] = std::move(rows[i++]);
            while (j < hi)
                tmp[k++] = std::move(rows[j++]);
        }
        rows.swap(tmp);
    }
}

namespace {

int Sign(double v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

} // namespace

int CompareCellTexts(const QString& t1, const QString& t2)
{
    const TLocaleFormats& formats = CurrentLocaleFormats();
    double v1 = 0, v2 = 0;
    if (TryParseDateTime(t1, formats, v1) && TryParseDateTime(t2, formats, v2))
        return Sign(v1 - v2);
    if (TryParseNumber(t1, formats, v1) && TryParseNumber(t2, formats, v2))
        return v1 < v2 ? -1 : (v1 > v2 ? 1 : 0);
    return Sign(QString::localeAwareCompare(t1, t2));
}
