#pragma once
// One status line on a terminal, rewritten in place and cleared at the end.
#include <string>

namespace densora::cli {

class ProgressLine final {
public:
    explicit ProgressLine(int fd);
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    [[nodiscard]] bool Enabled() const { return enabled_; }
    void Show(const std::string& text);
    void Clear();

private:
    void Write(const std::string& s);

    int fd_;
    bool enabled_;
    bool shown_ = false;
    std::string last_;
};

} // namespace densora::cli
