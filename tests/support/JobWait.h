#pragma once
// Window tests wait for the compress or decompress job they started by
// serving the event loop, as the window does, until the window says it has
// ended. Header-only: it needs Qt.
#include "app/MainForm.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <thread>

namespace densora::test {

// A guard against hanging, not a timing check: false after two minutes.
inline bool WaitForCompressEnd(TMainForm& form)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (form.CompressRunning()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QCoreApplication::processEvents();
    return true;
}

} // namespace densora::test
