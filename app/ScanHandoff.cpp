#include "app/ScanHandoff.h"

#include <QCoreApplication>

#include <algorithm>
#include <exception>

class TScanHandoff final {
public:
    TNewItemBatch Items;
    const std::function<void()>* Call = nullptr; // lives on the waiting worker's stack
    bool Done = false;
    // What the delivery or the call threw, handed back to the worker.
    std::exception_ptr Failure;
};

TWindowSink::TWindowSink(QObject* receiver, std::function<void(TNewItemBatch&&)> deliver)
    : receiver_(receiver), deliver_(std::move(deliver))
{
    // Keep the two values out of the hands of other users of custom events.
    static const bool reserved = [] {
        QEvent::registerEventType(WM_NEWITEM);
        QEvent::registerEventType(WM_SYNCHRONIZE);
        return true;
    }();
    (void)reserved;
}

TWindowSink::~TWindowSink() = default;

void TWindowSink::SendItems(TNewItemBatch&& items)
{
    auto handoff = std::make_shared<TScanHandoff>();
    handoff->Items = std::move(items);
    Hand(handoff, WM_NEWITEM);
}

void TWindowSink::Synchronize(const std::function<void()>& fn)
{
    auto handoff = std::make_shared<TScanHandoff>();
    handoff->Call = &fn;
    Hand(handoff, WM_SYNCHRONIZE);
}

void TWindowSink::Hand(const std::shared_ptr<TScanHandoff>& handoff, QEvent::Type type)
{
    std::unique_lock lock(mutex_);
    if (!receiver_)
        return;
    pending_.push_back(handoff);
    QCoreApplication::postEvent(receiver_, new THandoffEvent(type, handoff));
    served_.wait(lock, [&] { return handoff->Done || !receiver_; });
    // The window's side could not take it: the worker says so (the rows
    // count as not shown, the end of the scan as not shown).
    if (std::exception_ptr failure = std::exchange(handoff->Failure, nullptr)) {
        lock.unlock();
        std::rethrow_exception(failure);
    }
}

void TWindowSink::Serve(const std::shared_ptr<TScanHandoff>& handoff)
{
    {
        std::lock_guard lock(mutex_);
        if (!handoff || handoff->Done || !receiver_)
            return;
        pending_.erase(std::remove(pending_.begin(), pending_.end(), handoff), pending_.end());
    }
    // Whatever happens inside, the worker must be let go.
    struct Release {
        TWindowSink& sink;
        TScanHandoff& handoff;
        ~Release()
        {
            {
                std::lock_guard lock(sink.mutex_);
                handoff.Done = true;
                handoff.Items.clear();
            }
            sink.served_.notify_all();
        }
    } release{*this, *handoff};
    // A failing hand-off must not unwind through the window's event loop:
    // the failure goes back to the worker that waits for it.
    try {
        if (handoff->Call)
            (*handoff->Call)();
        else
            deliver_(std::move(handoff->Items));
    } catch (...) {
        std::lock_guard lock(mutex_);
        handoff->Failure = std::current_exception();
    }
    if (OnServed)
        OnServed();
}

void TWindowSink::ServePending()
{
    for (;;) {
        std::shared_ptr<TScanHandoff> next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || !receiver_)
                return;
            next = pending_.front();
        }
        Serve(next);
    }
}

void TWindowSink::Detach()
{
    {
        std::lock_guard lock(mutex_);
        receiver_ = nullptr;
        for (auto& handoff : pending_)
            handoff->Items.clear();
        pending_.clear();
    }
    served_.notify_all();
}

std::size_t TWindowSink::PendingCount() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}
