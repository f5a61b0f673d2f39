#include "report/ProgressLine.h"

#include "report/TextEscape.h"
#include "voxutils/text/SizeText.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace densora::report {

ProgressLine::ProgressLine(int fd)
    : fd_(fd), enabled_(fd >= 0 && ::isatty(fd) == 1), start_(std::chrono::steady_clock::now())
{}

std::size_t ProgressLine::Width() const
{
    struct winsize ws {};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        return ws.ws_col;
    return 80;
}

std::string ProgressLine::Shortened(const std::string& text, std::size_t width)
{
    if (DisplayWidth(text) <= width)
        return text;
    if (width <= 3)
        return std::string(width, '.');
    // Keep the end of a long path, which says most.
    std::size_t cut = 0;
    while (cut < text.size() && DisplayWidth(text.substr(cut)) + 3 > width)
        ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    return "..." + text.substr(cut);
}

std::string ProgressLine::TimeLeftText(std::int64_t done, std::int64_t total, std::chrono::milliseconds elapsed)
{
    // Under a second, or with nothing done, the rate says nothing yet.
    if (total <= 0 || done <= 0 || done >= total || elapsed < std::chrono::seconds(1))
        return {};
    const double seconds =
        static_cast<double>(elapsed.count()) / 1000.0 * static_cast<double>(total - done) / static_cast<double>(done);
    const auto left = static_cast<std::int64_t>(std::llround(seconds));
    if (left < 60)
        return "about " + std::to_string(std::max<std::int64_t>(1, left)) + " s left";
    if (left < 90 * 60)
        return "about " + std::to_string((left + 30) / 60) + " min left";
    return "about " + std::to_string((left + 1800) / 3600) + " h left";
}

std::string ProgressLine::WorkText(std::string_view verb, std::int64_t done, std::int64_t total,
                                   std::chrono::milliseconds elapsed, std::string_view path, std::size_t width)
{
    std::string line(verb);
    line += ' ';
    line += FormatByteSize(0, std::max<std::int64_t>(0, done));
    if (total > 0) {
        // A total that was planned may be passed (files grew meanwhile):
        // then the line says 100 % but no time left, rather than a figure
        // over the top.
        const std::int64_t percent = done >= total ? 100 : done * 100 / total;
        line += " of " + FormatByteSize(0, total) + " (" + std::to_string(percent) + " %)";
        const std::string left = TimeLeftText(done, total, elapsed);
        if (!left.empty())
            line += ", " + left;
    }
    line = EscapeField(line);
    if (!path.empty()) {
        const std::size_t used = DisplayWidth(line) + 2;
        // The path gets what is left of the line, if that is enough to
        // say something; else it is left out.
        if (used + 8 <= width) {
            line += "  ";
            line += Shortened(EscapeField(std::string(path)), width - used);
        }
    }
    return Shortened(line, width);
}

void ProgressLine::ShowWork(std::string_view verb, std::int64_t done, std::int64_t total, std::string_view path)
{
    if (!enabled_)
        return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    const std::string line = WorkText(verb, done, total, elapsed, path, Width() - 1);
    if (shown_ && line == last_)
        return;
    Write("\r\033[K" + line);
    last_ = line;
    shown_ = true;
}

void ProgressLine::Restart()
{
    start_ = std::chrono::steady_clock::now();
}

void ProgressLine::Show(const std::string& text)
{
    if (!enabled_)
        return;
    const std::string line = Shortened(EscapeField(text), Width() - 1);
    if (shown_ && line == last_)
        return;
    Write("\r\033[K" + line);
    last_ = line;
    shown_ = true;
}

void ProgressLine::Clear()
{
    if (shown_)
        Write("\r\033[K");
    shown_ = false;
}

void ProgressLine::Write(const std::string& s)
{
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a terminal line that cannot be drawn is no loss: the report goes to stdout
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace densora::report
