#include "../QMPlatform.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::platform
{
bool raiseCurrentThreadPriority() noexcept
{
    // On Linux each thread has its own nice value; -5 matches an "above normal" class.
    // Without the right to raise priority the call fails and the thread keeps its priority.
    const auto tid = static_cast<id_t> (::syscall (SYS_gettid));
    return ::setpriority (PRIO_PROCESS, tid, -5) == 0;
}
} // namespace qm::platform
