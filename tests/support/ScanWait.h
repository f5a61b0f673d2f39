#pragma once
// Window tests wait for the scan they started by serving the event loop, as
// the window does, until no scan is active. Header-only: it needs Qt, and the
// support library is also linked into tests that have none.
#include "app/ActiveScan.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <thread>

namespace densora::test {

// A guard against hanging, not a timing check: false after a minute.
inline bool WaitForScanEnd()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ActiveScan()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QCoreApplication::processEvents();
    return true;
}

} // namespace densora::test
