#include "QMMessageThreadCall.h"

struct QMMessageThreadCall::Shared final : public juce::AsyncUpdater
{
    explicit Shared (std::function<void()> f) : function (std::move (f)) {}

    // Message thread.
    void handleAsyncUpdate() override
    {
        const std::scoped_lock sl (lock);
        if (function != nullptr)
            function();
    }

    // Held for the whole of each call; close takes it to empty the function. Recursive, so that the
    // function itself (or something it calls) may close.
    std::recursive_mutex lock;
    std::function<void()> function;
    std::atomic<bool> closed { false };
};

QMMessageThreadCall::QMMessageThreadCall (std::function<void()> function)
    : shared (std::make_shared<Shared> (std::move (function)))
{
}

QMMessageThreadCall::~QMMessageThreadCall()
{
    close();
}

void QMMessageThreadCall::trigger() noexcept
{
    if (! shared->closed.load (std::memory_order_acquire))
        shared->triggerAsyncUpdate();
}

void QMMessageThreadCall::cancel() noexcept
{
    shared->cancelPendingUpdate();
}

bool QMMessageThreadCall::isPending() const noexcept
{
    return shared->isUpdatePending();
}

void QMMessageThreadCall::close()
{
    if (shared->closed.exchange (true, std::memory_order_acq_rel))
        return;

    shared->cancelPendingUpdate();
    {
        // Waits for a call running on the message thread; none starts afterwards.
        const std::scoped_lock sl (shared->lock);
        shared->function = nullptr;
    }

    // The message thread may have taken the update's message and not yet entered the call: the update
    // object goes away there, after that message, never here under its feet. (This object keeps its own
    // reference until it is destroyed, so that the other functions never see it change.)
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && ! mm->isThisTheMessageThread())
        juce::MessageManager::callAsync ([keep = shared] {});
}

bool QMMessageThreadCall::waitForMessageThread (int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
        return true;

    auto passed = std::make_shared<juce::WaitableEvent>();
    if (! juce::MessageManager::callAsync ([passed] { passed->signal(); }))
        return true; // no message loop any more: nothing is being delivered
    return passed->wait (timeoutMs);
}
