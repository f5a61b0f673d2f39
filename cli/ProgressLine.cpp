/*
 * Draws a status line on a terminal by returning to its start, erasing it and writing the new
 * text, which works for text that fits one row. Show and Clear share the flag that says a line is
 * on screen; when the descriptor is no terminal the flag is never set and nothing is written.
 */
#include "cli/ProgressLine.h"

#include "cli/TextEscape.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace densora::cli {

ProgressLine::ProgressLine(int fd) : fd_(fd), enabled_(fd >= 0 && ::isatty(fd) == 1) {}

void ProgressLine::Show(const std::string& text)
{
    if (!enabled_)
        return;
    std::size_t width = 80;
    struct winsize ws {};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        width = ws.ws_col;
    std::string line = EscapeField(text);
    // Keep the end of a long path, which says most.
    if (DisplayWidth(line) > width - 1) {
        // One column stays free so the cursor does not wrap: at width 80, 100 ASCII characters
        // lose their first 24, and the dots plus 76 make 79.
        std::size_t cut = 0;
        while (cut < line.size() && DisplayWidth(line.substr(cut)) + 3 > width - 1)
            ++cut;
        // A cut inside a UTF-8 character moves on to the next lead byte.
        while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            ++cut;
        line = "..." + line.substr(cut);
    }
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

} // namespace densora::cli
