#pragma once
// The window's side of the scan worker's hand-off. The worker posts an event
// to the window and waits until the window's thread has dealt with it; the
// window can also serve what is waiting without going through its event loop
// (while it waits for a worker to end), and can let go of the worker for good
// when it closes, which releases every waiting hand-off at once.
#include "scan/ScanThread.h"

#include <QEvent>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

// The event type of a batch of records (the window message of old, 1025) and
// of a call the worker wants run on the window's thread.
inline constexpr QEvent::Type WM_NEWITEM = static_cast<QEvent::Type>(1025);
inline constexpr QEvent::Type WM_SYNCHRONIZE = static_cast<QEvent::Type>(1026);

class TScanHandoff;

// Carries one hand-off; the window answers it with TWindowSink::Serve.
class THandoffEvent final : public QEvent {
public:
    THandoffEvent(QEvent::Type type, std::shared_ptr<TScanHandoff> handoff) : QEvent(type), Handoff(std::move(handoff))
    {}
    std::shared_ptr<TScanHandoff> Handoff;
};

class TWindowSink final : public TScanSink {
public:
    // receiver gets the events; deliver turns a batch into rows on its thread.
    TWindowSink(QObject* receiver, std::function<void(TNewItemBatch&&)> deliver);
    ~TWindowSink() override;

    // Worker side: both block until served or until the sink is detached;
    // what the delivery or the call threw on the window's thread is thrown
    // here again.
    void SendItems(TNewItemBatch&& items) override;
    void Synchronize(const std::function<void()>& fn) override;

    // Receiver's thread: deal with one hand-off (nothing if already done).
    void Serve(const std::shared_ptr<TScanHandoff>& handoff);
    // Receiver's thread: deal with every hand-off waiting now, in order.
    void ServePending();
    // Receiver's thread: deliver nothing more; waiting and later hand-offs
    // return at once and their records are dropped.
    void Detach();

    [[nodiscard]] std::size_t PendingCount() const;
    // Called on the receiver's thread after each served hand-off (tests).
    std::function<void()> OnServed;

private:
    void Hand(const std::shared_ptr<TScanHandoff>& handoff, QEvent::Type type);

    mutable std::mutex mutex_;
    std::condition_variable served_;
    QObject* receiver_; // null once detached
    std::function<void(TNewItemBatch&&)> deliver_;
    std::deque<std::shared_ptr<TScanHandoff>> pending_;
};
