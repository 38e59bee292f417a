#pragma once

// The few operating-system services Quillmar needs beyond JUCE and the C++ library.
// Everything that would otherwise call POSIX or Win32 directly goes through here.

namespace qm::platform
{
/** Raises the calling thread's scheduling priority one step above normal.
    Any thread may call it, for itself. Returns false if the system refuses; that is not an error. */
bool raiseCurrentThreadPriority() noexcept;
} // namespace qm::platform
