#pragma once
// One status line on a terminal, rewritten in place and cleared at the end.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace densora::report {

class ProgressLine final {
public:
    // fd: where the line goes; it is drawn only when fd is a terminal, never
    // into a pipe or a file. The time left is reckoned from this moment.
    explicit ProgressLine(int fd);
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    [[nodiscard]] bool Enabled() const { return enabled_; }
    void Show(const std::string& text);
    // "Compressing 312 MB of 1.2 GB (26 %), about 1 min left  docs/a.bin":
    // bytes done of the total, the percent and the time left reckoned from
    // the start, then the current path, shortened at its front to the
    // terminal's width. total <= 0 (not known): the bytes done only.
    void ShowWork(std::string_view verb, std::int64_t done, std::int64_t total, std::string_view path);
    // The time left is reckoned again from now (a new phase of the work).
    void Restart();
    void Clear();

    // The line ShowWork draws, elapsed after the start, for width columns.
    [[nodiscard]] static std::string WorkText(std::string_view verb, std::int64_t done, std::int64_t total,
                                              std::chrono::milliseconds elapsed, std::string_view path,
                                              std::size_t width);
    // "about 40 s left", "about 1 min left", "about 3 h left"; empty when
    // too little is known yet to say.
    [[nodiscard]] static std::string TimeLeftText(std::int64_t done, std::int64_t total,
                                                  std::chrono::milliseconds elapsed);
    // text cut at its front ("...end") to at most width terminal columns.
    [[nodiscard]] static std::string Shortened(const std::string& text, std::size_t width);

private:
    void Write(const std::string& s);
    [[nodiscard]] std::size_t Width() const;

    int fd_;
    bool enabled_;
    bool shown_ = false;
    std::string last_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace densora::report
