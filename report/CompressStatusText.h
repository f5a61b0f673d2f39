#pragma once
// The words the window says a compress or decompress job in: its progress in
// the status panel while it runs, and how it ended when it stopped early.
// Plain functions of the figures, so that they are tested without a window.
#include <cstdint>
#include <optional>
#include <string>

namespace densora::report {

// "less than a minute left", "about 4 min left", "about 2 h 5 min left".
[[nodiscard]] std::string TimeLeftText(double seconds);

// What the status panel says while a job runs, e.g. "Compressing docs: 312 MB
// of 1,229 MB (25 %), about 1 min left". name: the row in hand; planned <= 0
// (not yet counted): the name alone, "Compressing docs ..."; secondsLeft:
// nothing until a rate can be told. stopping: a stop was asked for and the
// job finishes the file in hand.
struct JobFigures final {
    bool decompress = false;
    bool planning = false;
    bool stopping = false;
    std::string name;
    std::int64_t bytesDone = 0;
    std::int64_t bytesPlanned = 0;
    std::optional<double> secondsLeft;
};
[[nodiscard]] std::string JobProgressText(const JobFigures& figures);

// The seconds left at the rate so far, once there is a rate to tell: some
// bytes done and a few seconds gone.
[[nodiscard]] std::optional<double> SecondsLeft(std::int64_t bytesDone, std::int64_t bytesPlanned, double elapsed);

// "stopped at zz-fail.bin: 3 selected rows not tried" (a refused file row
// ended the run) and "Compress stopped: 3 selected rows not tried" (the user
// stopped it; partly: the row it stopped inside, which then reads "Compress
// stopped: docs partly done, 3 selected rows not tried").
[[nodiscard]] std::string StoppedAtText(const std::string& name, std::size_t notTried);
[[nodiscard]] std::string StoppedText(bool decompress, std::size_t notTried, const std::string& partly = {});

} // namespace densora::report
