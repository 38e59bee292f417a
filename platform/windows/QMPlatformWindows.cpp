#include "../QMPlatform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <string>

namespace qm::platform
{
bool raiseCurrentThreadPriority() noexcept
{
    return SetThreadPriority (GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

bool setCurrentThreadTimerSlack (std::uint64_t) noexcept
{
    // Windows coalesces timers per timer (SetWaitableTimerEx), not per thread; sleeps keep their timing.
    return false;
}

double getProcessCpuSeconds() noexcept
{
    // Kernel and user times come in 100-nanosecond units.
    FILETIME creation {}, exit {}, kernel {}, user {};
    if (! GetProcessTimes (GetCurrentProcess(), &creation, &exit, &kernel, &user))
        return -1.0;

    const auto kernelTicks = ((std::uint64_t) kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
    const auto userTicks = ((std::uint64_t) user.dwHighDateTime << 32) | user.dwLowDateTime;
    return (double) (kernelTicks + userTicks) * 1.0e-7;
}
} // namespace qm::platform

namespace qm::platform
{
namespace
{
    std::string toUtf8 (const wchar_t* text)
    {
        const auto size = WideCharToMultiByte (CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (size <= 1)
            return {};
        std::string result ((size_t) size - 1, '\0');
        WideCharToMultiByte (CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
        return result;
    }

    std::string readUserLocaleInfo (LCTYPE type)
    {
        wchar_t buffer[255] = {};
        if (GetLocaleInfoW (LOCALE_USER_DEFAULT, type, buffer, 255) < 1)
            return {};
        return toUtf8 (buffer);
    }

    std::string readFirstPreferredUILanguage()
    {
        ULONG count = 0, size = 0;
        if (! GetUserPreferredUILanguages (MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0)
            return {};

        // A double-null-terminated list; the first entry is the display language.
        std::wstring names ((size_t) size, L'\0');
        if (! GetUserPreferredUILanguages (MUI_LANGUAGE_NAME, &count, names.data(), &size))
            return {};
        return toUtf8 (names.c_str());
    }
} // namespace

UserLocale getUserLocale()
{
    UserLocale result;
    result.language = readUserLocaleInfo (LOCALE_SISO639LANGNAME);
    result.region = readUserLocaleInfo (LOCALE_SISO3166CTRYNAME);
    result.displayLanguage = readFirstPreferredUILanguage();
    return result;
}
} // namespace qm::platform

#include <atomic>

namespace qm::platform
{
std::string userConfigDirectory()
{
    return {};
}

namespace
{
    std::atomic<bool> quitFlag { false };

    BOOL WINAPI handleConsoleControl (DWORD type)
    {
        switch (type)
        {
            case CTRL_C_EVENT:
            case CTRL_BREAK_EVENT:
            case CTRL_CLOSE_EVENT:
                quitFlag.store (true, std::memory_order_relaxed);
                return TRUE;
            default:
                return FALSE;
        }
    }
} // namespace

void installQuitRequestHandler()
{
    SetConsoleCtrlHandler (handleConsoleControl, TRUE);
}

bool quitRequested() noexcept
{
    return quitFlag.exchange (false, std::memory_order_relaxed);
}
} // namespace qm::platform
