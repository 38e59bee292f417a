#include "../QMPlatform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace qm::platform
{
bool raiseCurrentThreadPriority() noexcept
{
    return SetThreadPriority (GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}
} // namespace qm::platform
