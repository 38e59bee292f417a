#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

/** A function that any thread can ask to run on the message thread, which its owner can close at any time
    from any thread: close cancels a call that has not started and waits for one that is running, so that
    nothing the function touches is used once close has returned.

    A juce::AsyncUpdater alone cannot give that: its destructor cancels a pending call but neither waits for a
    running one nor closes the moment between the message thread taking the call and entering it. Here the
    update object and its lock outlive the owner, until the message thread has let go of them.

    The function must never wait for a thread that may be closing it (the close would then wait for it). */
class QMMessageThreadCall
{
public:
    /** The function runs on the message thread, never two at once. */
    explicit QMMessageThreadCall (std::function<void()> function);

    /** Closes. */
    ~QMMessageThreadCall();

    /** Any thread, real-time safe (no allocation, no lock): the function runs once on the message thread
        soon, however often this is called meanwhile. Nothing after close. */
    void trigger() noexcept;

    /** Any thread: drops a call that has not started yet. */
    void cancel() noexcept;

    /** Any thread: true while a call is waiting to start. */
    bool isPending() const noexcept;

    /** Any thread (the message thread too, also from within the function): no call starts from now on; a
        running one on another thread is waited for. Calling it again does nothing. */
    void close();

    /** Waits until the message thread has handled every message posted before this call (so that none of
        them is still being delivered), for at most timeoutMs; at once on the message thread or without one.
        False if it gave up. Any thread; the caller must hold nothing the message thread may wait for. */
    static bool waitForMessageThread (int timeoutMs);

private:
    struct Shared;
    const std::shared_ptr<Shared> shared; // never changes, so any thread may read it

    JUCE_DECLARE_NON_COPYABLE (QMMessageThreadCall)
};
