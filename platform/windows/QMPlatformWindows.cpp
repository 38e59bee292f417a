#include "../QMPlatform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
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

std::int64_t getPeakResidentBytes() noexcept
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof (counters);
    if (! K32GetProcessMemoryInfo (GetCurrentProcess(), &counters, sizeof (counters)))
        return -1;
    return (std::int64_t) counters.PeakWorkingSetSize;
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

bool sessionHasDisplay()
{
    return true;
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

namespace qm::platform
{
namespace
{
    std::wstring toWide (const std::string& text)
    {
        const auto size = MultiByteToWideChar (CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
        if (size <= 1)
            return {};
        std::wstring result ((size_t) size - 1, L'\0');
        MultiByteToWideChar (CP_UTF8, 0, text.c_str(), -1, result.data(), size);
        return result;
    }
} // namespace

FileLock::FileLock (const std::string& path)
{
    // Others may open the file (a virus scanner, a backup): only the byte-range lock excludes. The handle
    // is not inheritable, so a launched child never holds the lock.
    const auto widePath = toWide (path);
    if (widePath.empty())
        return;

    const auto file = CreateFileW (widePath.c_str(),
                                   GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;

    OVERLAPPED at {};
    if (! LockFileEx (file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    {
        state = GetLastError() == ERROR_LOCK_VIOLATION ? State::heldElsewhere : State::failed;
        CloseHandle (file);
        return;
    }

    handle = (std::intptr_t) file;
    state = State::held;
}

FileLock::~FileLock()
{
    // Closing the handle releases the lock.
    if (handle != -1)
        CloseHandle ((HANDLE) handle);
}

bool standardErrorIsTerminal() noexcept
{
    return _isatty (_fileno (stderr)) != 0;
}

void setStandardStreamsBinary() noexcept
{
    _setmode (_fileno (stdin), _O_BINARY);
    _setmode (_fileno (stdout), _O_BINARY);
}
} // namespace qm::platform
