// Program entry: the application object, the main window for the folder named
// by the first argument (or the folder dialog), and the message loop.
#include "app/AppIcon.h"
#include "app/MainForm.h"
#include "platform/CrashHandler.h"
#include "shell/ShellState.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <optional>
#include <string>

int main(int argc, char** argv)
{
    densora::platform::InstallCrashHandler(argv[0]);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Densora"));
    // Ties the window to its desktop entry (icon and name in the task bar on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("com.voxsoftware.Densora"));
    QApplication::setWindowIcon(DensoraIcon());

    // Without the desktop folder the shell commands cannot work at all, so
    // the program does not start half way.
    try {
        densora::shell::StartZandorUnit();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromUtf8(e.what()));
        return 1;
    }

    std::optional<std::string> firstArgument;
    if (argc > 1)
        firstArgument = std::string(argv[1]);
    TMainForm mainForm(firstArgument);
    mainForm.MeasureOptions = MeasureOptionsFromEnvironment();
    mainForm.show();
    return QApplication::exec();
}
