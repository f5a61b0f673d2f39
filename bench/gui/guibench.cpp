// Fills the main window (offscreen unless a platform is chosen) from FOLDER and
// prints the seconds from the start of the scan until the last row stands in
// its sorted place, and the number of rows. With --screenshot FILE the window
// is grabbed to a PNG afterwards.
//
//   densora-guibench [--repeat N] [--screenshot FILE] FOLDER
//   densora-guibench --make N FOLDER    (N direct files of mixed sizes)
//   densora-guibench --restart FOLDER   (F5 a second into the scan: how soon the new scan shows)
//   densora-guibench --compress [--decompress] [--screenshot FILE] FOLDER
//       (every row of FOLDER compressed, or decompressed, by the window's
//       job once the scan has ended: how long the window's event loop
//       stalls meanwhile; the screenshot is taken a second into the job)
// Output of a fill: seconds, rows, longest event-loop stall, seconds until the
// File menu opened during the fill was painted, peak KiB, CPU seconds, the
// window thread's longest time on the processor within a stall, and the
// seconds of the whole process up to the fill's end (from its exec, so with the
// libraries' loading and the application's start-up, as the command line's
// time counts its process).
#include "app/MainForm.h"

#include <QApplication>
#include <QLabel>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Seconds since the kernel started this process (its exec), so the dynamic
// loading of the libraries counts as it does in the command line's time; to
// a clock tick, -1 where it cannot be read.
double SecondsSinceExec()
{
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f)
        return -1;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Field 22, counted after the command's closing parenthesis (field 2).
    const char* p = std::strrchr(buf, ')');
    if (n == 0 || !p)
        return -1;
    unsigned long long ticks = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &ticks) != 1)
        return -1;
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    const double since = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
                         static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return since >= 0 ? since : -1;
}

double ThreadCpuSeconds()
{
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const auto processStart = std::chrono::steady_clock::now();
    const double beforeMain = std::max(0.0, SecondsSinceExec());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string folder, screenshot;
    int repeat = 1;
    long make = 0;
    bool restart = false;
    bool compress = false;
    bool decompress = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--make" && i + 1 < argc)
            make = std::atol(argv[++i]);
        else if (a == "--restart")
            restart = true;
        else if (a == "--compress")
            compress = true;
        else if (a == "--decompress")
            decompress = compress = true;
        else if (a == "--screenshot" && i + 1 < argc)
            screenshot = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else
            folder = a;
    }
    if (folder.empty()) {
        std::fprintf(stderr, "usage: densora-guibench [--repeat N] [--screenshot FILE] FOLDER\n");
        return 2;
    }
    if (make > 0) {
        // Sizes spread over several units, so the order matters; most are holes.
        ::mkdir(folder.c_str(), 0755);
        const long sizes[] = {0, 10, 700, 5000, 40000, 300000};
        unsigned state = 1;
        for (long i = 0; i < make; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/file%06ld.dat", i);
            const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return 1;
            state = state * 1103515245u + 12345u;
            const long size = sizes[(state >> 16) % 6];
            if (size > 0 && ::pwrite(fd, "x", 1, size - 1) != 1)
                return 1;
            ::close(fd);
        }
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Densora"));

    if (compress) {
        // The scan first, as the user sees it; then every row chosen and the
        // job started as the menu entry starts it, with a 5 ms timer noting
        // the longest gap between its turns until the job's end.
        TMainForm form(folder);
        form.OpenUrl = [](const QUrl&) {};
        form.ShowRefusals = [](const QString& text, const QString&) {
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        };
        form.ShowError = [](const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); };
        form.resize(640, 520);
        form.show();
        while (ActiveScan() || form.RowsPending())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::processEvents();
        form.List()->SelectAll();
        const int rows = form.List()->SelCount();
        QEventLoop loop;
        QObject::connect(&form, &TMainForm::CompressFinished, &loop, &QEventLoop::quit);
        using Clock = std::chrono::steady_clock;
        double longest = 0, longestBusy = 0;
        auto last = Clock::now();
        double lastCpu = ThreadCpuSeconds();
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const double cpuNow = ThreadCpuSeconds();
            const double gap = std::chrono::duration<double>(now - last).count() - 0.005;
            if (gap > longest && std::getenv("DENSORA_GUI_BENCH_TRACE"))
                std::fprintf(stderr, "stall %.3fs (%.3fs on the processor)\n", gap, cpuNow - lastCpu);
            longest = std::max(longest, gap);
            longestBusy = std::max(longestBusy, cpuNow - lastCpu);
            last = now;
            lastCpu = cpuNow;
        });
        if (!screenshot.empty())
            QTimer::singleShot(1000, &form, [&] {
                if (!form.grab().save(QString::fromStdString(screenshot)))
                    std::fprintf(stderr, "could not write %s\n", screenshot.c_str());
            });
        const auto start = Clock::now();
        tick.start();
        last = Clock::now();
        lastCpu = ThreadCpuSeconds();
        form.DecompressMenuItemClick(decompress ? form.DecompressMenuItem : form.CompressMenuItem);
        if (form.CompressRunning())
            loop.exec();
        tick.stop();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        // seconds of the job, rows, longest stall, the window thread's longest time on the processor within one
        std::printf("%.4f %d %.4f %.4f\n", took, rows, longest, longestBusy);
        return 0;
    }

    if (restart) {
        // F5 a second into the scan of a big tree: how long the window is
        // held (StartScan), when the old worker has ended, when the first row
        // of the new scan stands.
        TMainForm form(folder);
        form.OpenUrl = [](const QUrl&) {};
        QEventLoop loop;
        using Clock = std::chrono::steady_clock;
        Clock::time_point asked{};
        double held = -1, oldEnded = -1, firstRow = -1;
        std::weak_ptr<TScan> old;
        int rowsBefore = -1;
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const double since = std::chrono::duration<double>(Clock::now() - asked).count();
            if (oldEnded < 0) {
                const auto o = old.lock();
                if (!o || o->Finished())
                    oldEnded = since;
            }
            if (firstRow < 0 && form.List()->ItemCount() > 0)
                firstRow = since;
            if ((oldEnded >= 0 && firstRow >= 0) || since > 60)
                loop.quit();
        });
        QTimer::singleShot(1000, [&] {
            rowsBefore = form.List()->ItemCount();
            old = ActiveScan();
            asked = Clock::now();
            form.RefreshActionExecute();
            held = std::chrono::duration<double>(Clock::now() - asked).count();
            poll.start();
        });
        form.show();
        loop.exec();
        // seconds the window was held, until the old worker ended, until the first new row; rows before F5
        std::printf("%.4f %.4f %.4f %d\n", held, oldEnded, firstRow, rowsBefore);
        if (auto s = ActiveScan())
            s->Abandon();
        return 0;
    }

    // Measured with the real event loop running: a 5 ms timer notes the
    // longest gap between its turns (an event-loop stall), and once a tenth
    // of a second into the fill the File menu is opened and the time until it
    // is painted is noted.
    std::vector<double> times;
    // The application's start-up before the first fill: platform plugin, fonts.
    const double startup =
        beforeMain + std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
    int rows = 0;
    double longestStall = 0;
    double menuPaint = -1;
    double longestBusy = 0;
    double lastCpu = 0;
    for (int run = 0; run < repeat; ++run) {
        const auto start = std::chrono::steady_clock::now();
        TMainForm form(folder);
        form.OpenUrl = [](const QUrl&) {};
        QEventLoop loop;
        auto last = std::chrono::steady_clock::now();
        QTimer tick;
        tick.setInterval(5);
        QMenu* fileMenu = nullptr;
        for (QAction* a : form.menuBar()->actions())
            if (a->menu() && !fileMenu)
                fileMenu = a->menu();
        // The File menu is opened a tenth of a second into the fill and again
        // each second while rows arrive; the slowest paint counts.
        std::chrono::steady_clock::time_point menuOpened{};
        std::chrono::steady_clock::time_point nextMenu = start + std::chrono::milliseconds(100);
        bool menuAsked = false;
        bool menuPainted = false;
        struct PaintWatch final : QObject {
            std::function<void()> onPaint;
            bool eventFilter(QObject* o, QEvent* e) override
            {
                if (e->type() == QEvent::Paint && onPaint)
                    onPaint();
                return QObject::eventFilter(o, e);
            }
        } watch;
        watch.onPaint = [&] {
            if (menuAsked && !menuPainted) {
                menuPainted = true;
                const double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - menuOpened).count();
                if (run == 0)
                    menuPaint = std::max(menuPaint, took);
            }
        };
        if (fileMenu)
            fileMenu->installEventFilter(&watch);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            const double gap = std::chrono::duration<double>(now - last).count() - 0.005;
            const double cpuNow = ThreadCpuSeconds();
            // The window thread's own work in the gap: on a busy machine the
            // rest of a stall is time the thread waited for a processor.
            const double cpuGap = cpuNow - lastCpu;
            if (gap > longestStall) {
                longestStall = gap;
                if (std::getenv("DENSORA_GUI_BENCH_TRACE"))
                    std::fprintf(stderr, "stall %.3fs (%.3fs on the processor) at %.3fs, %d rows\n", gap, cpuGap,
                                 std::chrono::duration<double>(now - start).count(), form.List()->ItemCount());
            }
            longestBusy = std::max(longestBusy, cpuGap);
            last = now;
            lastCpu = cpuNow;
            const bool filling = ActiveScan() || form.RowsPending();
            if (fileMenu && menuAsked && menuPainted && now - menuOpened > std::chrono::milliseconds(300)) {
                fileMenu->hide();
                menuAsked = false;
                nextMenu = now + std::chrono::milliseconds(700);
            }
            if (fileMenu && !menuAsked && filling && now >= nextMenu) {
                menuAsked = true;
                menuPainted = false;
                menuOpened = now;
                fileMenu->popup(form.mapToGlobal(QPoint(10, 10)));
                if (std::getenv("DENSORA_GUI_BENCH_TRACE"))
                    std::fprintf(stderr, "menu opened at %.3fs, %d rows\n",
                                 std::chrono::duration<double>(now - start).count(), form.List()->ItemCount());
            }
            if (!filling)
                loop.quit();
        });
        tick.start();
        form.show(); // starts the scan
        last = std::chrono::steady_clock::now();
        lastCpu = ThreadCpuSeconds();
        loop.exec();
        tick.stop();
        if (fileMenu)
            fileMenu->hide();
        QCoreApplication::processEvents();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        rows = form.List()->ItemCount();
        if (run == repeat - 1 && !screenshot.empty()) {
            form.resize(640, 520);
            form.UpdateStatus();
            QCoreApplication::processEvents();
            if (!form.grab().save(QString::fromStdString(screenshot)))
                std::fprintf(stderr, "could not write %s\n", screenshot.c_str());
        }
    }
    std::sort(times.begin(), times.end());
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // seconds, rows, longest stall, menu paint delay (-1: not opened), peak KiB, CPU seconds of all runs,
    // the window thread's longest time on the processor within one stall, the whole process's seconds
    const double fill = times[times.size() / 2];
    std::printf("%.4f %d %.4f %.4f %ld %.2f %.4f %.4f\n", fill, rows, longestStall, menuPaint, ru.ru_maxrss, cpu,
                longestBusy, startup + fill);
    return 0;
}
