#include "report/CompressStatusText.h"

#include "report/RowBuilder.h"
#include "voxutils/text/SizeText.h"

#include <algorithm>
#include <cmath>

namespace densora::report {

namespace {

std::string RowsNotTried(std::size_t count)
{
    return Counted(static_cast<std::int64_t>(count), "selected row", "selected rows") + " not tried";
}

} // namespace

std::string TimeLeftText(double seconds)
{
    if (!(seconds >= 0) || seconds < 60)
        return "less than a minute left";
    // Whole minutes, rounded: a figure that moves once a minute is read, one
    // that jumps every tick is not.
    const auto minutes = static_cast<std::int64_t>(std::llround(seconds / 60.0));
    if (minutes < 90)
        return "about " + std::to_string(minutes) + " min left";
    return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

std::optional<double> SecondsLeft(std::int64_t bytesDone, std::int64_t bytesPlanned, double elapsed)
{
    if (bytesDone <= 0 || bytesPlanned <= 0 || elapsed < 3)
        return std::nullopt;
    const double rest = static_cast<double>(std::max<std::int64_t>(0, bytesPlanned - bytesDone));
    return elapsed * rest / static_cast<double>(bytesDone);
}

std::string JobProgressText(const JobFigures& f)
{
    std::string text = f.decompress ? "Decompressing " : "Compressing ";
    text += f.name;
    if (f.planning || f.bytesPlanned <= 0) {
        text += f.planning ? ": counting what there is to do ..." : " ...";
    } else {
        const std::int64_t done = std::clamp<std::int64_t>(f.bytesDone, 0, f.bytesPlanned);
        const std::int64_t percent = done * 100 / f.bytesPlanned;
        text += ": " + FormatByteSize(0, done) + " of " + FormatByteSize(0, f.bytesPlanned) + " (" +
                std::to_string(percent) + " %)";
        if (f.secondsLeft && !f.stopping)
            text += ", " + TimeLeftText(*f.secondsLeft);
    }
    if (f.stopping)
        text += "; stopping after the file in hand";
    return text;
}

std::string StoppedAtText(const std::string& name, std::size_t notTried)
{
    return "stopped at " + name + ": " + RowsNotTried(notTried);
}

std::string StoppedText(bool decompress, std::size_t notTried, const std::string& partly)
{
    std::string text = std::string(decompress ? "Decompress" : "Compress") + " stopped: ";
    if (!partly.empty())
        text += partly + " partly done, ";
    return text + RowsNotTried(notTried);
}

} // namespace densora::report
