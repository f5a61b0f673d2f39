// Program entry: --help and --version (which need no display), the check for
// a display, the application object, the main window for the folder named by
// the first argument (or the folder dialog), and the message loop. A SIGTERM
// or SIGHUP (the session ending) closes the windows the way their close
// button does, so the placement and the other settings are saved.
#include "app/AppIcon.h"
#include "app/MainForm.h"
#include "platform/CrashHandler.h"
#include "shell/ShellState.h"
#include "voxutils/version/VersionInfo.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

constexpr char kNoDisplay[] =
    "densora: no display (set DISPLAY or WAYLAND_DISPLAY); densora-cli report FOLDER prints the same list\n";

constexpr char kUsage[] = "Usage: densora [QT-OPTION]... [FOLDER]\n"
                          "\n"
                          "Opens a window that lists every direct subfolder and file of FOLDER with its\n"
                          "size, its size on disk and the space saved, while a worker walks the tree,\n"
                          "and switches file-system compression on or off for the entries you select.\n"
                          "Without FOLDER a folder dialog asks for one.\n"
                          "\n"
                          "  --help      this text\n"
                          "  --version   the program's version\n"
                          "  -platform NAME, -style NAME, ...\n"
                          "              the standard options of Qt applications\n"
                          "\n"
                          "Without a display, densora-cli report FOLDER prints the same list.\n"
                          "Exit status: 0 the window was closed (also by SIGTERM or SIGHUP, after saving\n"
                          "its settings), 1 the program could not start.\n";

// Whether the command line asks only for text: --help or --version before
// any "--".
enum class TextRequest {
    None,
    Help,
    Version
};
TextRequest FindTextRequest(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--")
            break;
        if (a == "--help" || a == "-h")
            return TextRequest::Help;
        if (a == "--version")
            return TextRequest::Version;
    }
    return TextRequest::None;
}

int PrintText(TextRequest request)
{
    std::string text;
    if (request == TextRequest::Help) {
        text = kUsage;
    } else {
        const std::string v = GetVersionInfoText(3, "");
        if (v.empty()) {
            std::fputs("densora: the version information of this program cannot be read\n", stderr);
            return 1;
        }
        text = "densora " + v + "\n";
    }
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "densora: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

// Qt chooses the display from -platform or QT_QPA_PLATFORM when they are
// given; otherwise it needs an X or Wayland display named in the environment.
bool DisplayNamed(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--")
            break;
        if (a == "-platform" || a == "--platform" || a.rfind("-platform=", 0) == 0)
            return true;
    }
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// While the application object is made, a fatal Qt message means that no
// display could be opened (a DISPLAY whose server is gone, a platform that is
// not there): it ends the program with status 1 and says so, rather than in
// an abort and a crash report.
std::atomic<bool> g_starting{false};
QtMessageHandler g_qtHandler = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && g_starting.load()) {
        std::fprintf(stderr, "densora: %s\n%s", message.toLocal8Bit().constData(), kNoDisplay);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_qtHandler)
        g_qtHandler(type, context, message);
}

// SIGTERM and SIGHUP only write to a socket here (all a signal handler may
// safely do); the message loop reads it and closes the windows. A second
// signal while they close ends the program at once, as it would have without
// us, so a close that hangs cannot keep a session from ending.
int g_signalWrite = -1;
std::atomic<int> g_signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

void OnEndSignal(int sig)
{
    const int savedErrno = errno;
    if (g_signalsSeen.fetch_add(1) > 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    const char byte = static_cast<char>(sig);
    while (::send(g_signalWrite, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

// Returns the read end, or -1 (said on stderr) when the signals could not be
// taken over: the program then runs as before, ended by them unsaved.
int CatchEndSignals()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::fprintf(stderr, "densora: a logout will not save the settings: socketpair: %s\n", std::strerror(errno));
        return -1;
    }
    g_signalWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnEndSignal;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &sa, nullptr) != 0)
            std::fprintf(stderr, "densora: signal %d will not save the settings: %s\n", sig, std::strerror(errno));
    }
    return fds[0];
}

} // namespace

int main(int argc, char** argv)
{
    densora::platform::InstallCrashHandler(argv[0]);
    if (const TextRequest request = FindTextRequest(argc, argv); request != TextRequest::None)
        return PrintText(request);
    if (!DisplayNamed(argc, argv)) {
        std::fputs(kNoDisplay, stderr);
        return 1;
    }

    g_qtHandler = qInstallMessageHandler(OnQtMessage);
    g_starting.store(true);
    QApplication app(argc, argv);
    g_starting.store(false);
    QApplication::setApplicationName(QStringLiteral("Densora"));
    // Ties the window to its desktop entry (icon and name in the task bar on
    // Wayland); on X11 the window's class is the application name, which the
    // entry's StartupWMClass names.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.voxsoftware.Densora"));
    QApplication::setWindowIcon(DensoraIcon());

    std::optional<QSocketNotifier> endSignals;
    if (const int fd = CatchEndSignals(); fd >= 0) {
        endSignals.emplace(fd, QSocketNotifier::Read);
        QObject::connect(&*endSignals, &QSocketNotifier::activated, &app, [fd] {
            char bytes[16];
            while (::read(fd, bytes, sizeof bytes) > 0) {
            }
            // As the close button does: each window saves its settings and
            // stops its worker; then the loop ends, also when a dialog of
            // its own was open.
            QApplication::closeAllWindows();
            QApplication::quit();
        });
    }

    // Without the desktop folder the shell commands cannot work at all, so
    // the program does not start half way.
    try {
        densora::shell::StartZandorUnit();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromUtf8(e.what()));
        return 1;
    }

    std::optional<std::string> firstArgument;
    int first = 1;
    if (first < argc && std::string(argv[first]) == "--")
        ++first;
    if (first < argc)
        firstArgument = std::string(argv[first]);
    TMainForm mainForm(firstArgument);
    mainForm.MeasureOptions = MeasureOptionsFromEnvironment();
    mainForm.show();
    return QApplication::exec();
}
