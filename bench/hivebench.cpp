// How loading and saving the settings hive grow with the number of sibling
// keys: for N, 2N and 4N siblings (in name order, as we write them, and
// shuffled, as a hand-edited or merged file may hold them) it times parsing
// the text, writing it back, and one change through the wrapper on a real file
// (read, lock, apply, write, rename). Work that grows linearly doubles with N;
// insertion that moves every sibling along grows four-fold.
//   densora-hivebench [N]      (N defaults to 50000)
// Output: one line per case and size, then the growth per doubling of N.
#include "voxutils/settings/Registry.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string HiveText(std::uint64_t n, bool shuffled)
{
    std::string text = std::string(densora::voxutils::registry::kHeaderLine) + "\n\n";
    for (std::uint64_t i = 0; i < n; ++i) {
        // Zero-padded numbers are in name order; the multiplier (prime, and
        // prime to every N used) shuffles them, each once.
        const std::uint64_t k = shuffled ? i * 1000003 % n : i;
        char name[32];
        std::snprintf(name, sizeof name, "Key%09llu", static_cast<unsigned long long>(k));
        text += "[HKEY_CURRENT_USER\\Software\\Many\\";
        text += name;
        text += "]\n\"Value\"=\"x\"\n\n";
    }
    return text;
}

struct Times {
    double parse = 0, serialize = 0, change = 0;
};

bool Measure(std::uint64_t n, bool shuffled, const std::string& dir, Times& t)
{
    const std::string text = HiveText(n, shuffled);
    auto start = Clock::now();
    const auto parsed = densora::voxutils::registry::ParseHive(text);
    t.parse = Since(start);
    if (!parsed.Ok) {
        std::fprintf(stderr, "hivebench: the generated text does not parse: %s\n", parsed.ErrorText.c_str());
        return false;
    }
    start = Clock::now();
    const std::string written = densora::voxutils::registry::SerializeHive(parsed.Root);
    t.serialize = Since(start);

    const std::string hive = dir + "/registry.reg";
    {
        std::ofstream out(hive, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::fprintf(stderr, "hivebench: cannot write %s\n", hive.c_str());
            return false;
        }
    }
    start = Clock::now();
    TRegistry reg(hive);
    if (!reg.OpenKey("Software\\Many", false)) {
        std::fprintf(stderr, "hivebench: the key is missing from %s\n", hive.c_str());
        return false;
    }
    reg.WriteString("Changed", "1");
    t.change = Since(start);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t base = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
    if (base == 0) {
        std::fprintf(stderr, "usage: densora-hivebench [N]\n");
        return 2;
    }
    char pattern[] = "/tmp/densora-hivebench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("hivebench: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    int rc = 0;
    std::printf("%-9s %9s %9s %10s %14s\n", "order", "siblings", "parse s", "write s", "open+change s");
    for (const bool shuffled : {false, true}) {
        std::vector<Times> all;
        for (std::uint64_t n = base; n <= base * 4; n *= 2) {
            Times t;
            if (!Measure(n, shuffled, dir, t)) {
                rc = 1;
                break;
            }
            std::printf("%-9s %9llu %9.3f %10.3f %14.3f\n", shuffled ? "shuffled" : "in order",
                        static_cast<unsigned long long>(n), t.parse, t.serialize, t.change);
            all.push_back(t);
        }
        if (all.size() == 3) {
            // The mean growth over the two doublings.
            const auto growth = [&](double Times::*f) {
                return all[0].*f > 0 ? std::sqrt(all[2].*f / (all[0].*f)) : 0.0;
            };
            std::printf("%-9s growth per doubling: parse x%.2f, write x%.2f, open+change x%.2f"
                        " (linear ~2, quadratic ~4)\n",
                        shuffled ? "shuffled" : "in order", growth(&Times::parse), growth(&Times::serialize),
                        growth(&Times::change));
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
