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

    // FILE_FLAG_OPEN_REPARSE_POINT: a link in the lock's place is opened itself, not its target, and
    // then refused, so that it cannot make us create or lock a file elsewhere.
    const auto file = CreateFileW (widePath.c_str(),
                                   GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;

    BY_HANDLE_FILE_INFORMATION info {};
    if (! GetFileInformationByHandle (file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        CloseHandle (file);
        return;
    }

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

namespace qm::platform
{
namespace
{
    // Tells the temporary files of one process apart.
    std::atomic<unsigned> temporaryFileCount { 0 };

    // The system's text for an error code, in English where the system has it, without the line break.
    std::string describeError (DWORD error)
    {
        wchar_t* text = nullptr;
        const auto length = FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                            nullptr, error, MAKELANGID (LANG_ENGLISH, SUBLANG_ENGLISH_US), (LPWSTR) &text, 0, nullptr);
        std::string result = length > 0 && text != nullptr ? toUtf8 (text) : std::string();
        if (text != nullptr)
            LocalFree (text);
        while (! result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
            result.pop_back();
        return result.empty() ? "error " + std::to_string ((unsigned long) error) : result;
    }

    bool writeAll (HANDLE file, const char* data, std::size_t numBytes)
    {
        while (numBytes > 0)
        {
            // WriteFile takes a DWORD count: 1 GiB at a time at most.
            constexpr DWORD largestChunk = 1u << 30;
            const auto chunk = numBytes < largestChunk ? (DWORD) numBytes : largestChunk;
            DWORD written = 0;
            if (! WriteFile (file, data, chunk, &written, nullptr) || written == 0)
                return false;
            data += written;
            numBytes -= written;
        }
        return true;
    }

    // Another program (a virus scanner, a backup, an editor) may hold the target open for a moment
    // without letting others delete or rename it; the move is then tried again, for up to half a second.
    // Windows reports that as a sharing violation or, for a file being replaced, as access denied (which
    // a read-only target would give too; that one is refused before the temporary file is written).
    bool moveOver (const std::wstring& temporary, const std::wstring& target)
    {
        for (int attempt = 0;; ++attempt)
        {
            if (MoveFileExW (temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return true;

            const auto error = GetLastError();
            if (attempt >= 5 || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION && error != ERROR_ACCESS_DENIED))
                return false;
            Sleep (100);
        }
    }
} // namespace

bool replaceFileContent (const std::string& path, const void* data, std::size_t numBytes, std::string* failureReason)
{
    const auto fail = [failureReason] (const char* step, DWORD error)
    {
        if (failureReason != nullptr)
            *failureReason = std::string (step) + ": " + describeError (error);
        return false;
    };

    const auto target = toWide (path);
    if (target.empty())
        return fail ("no file name", ERROR_INVALID_NAME);

    // Windows refuses to move over a read-only file; Wine does not. Refused here, both behave the same.
    if (const auto attributes = GetFileAttributesW (target.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return fail ("the file is read-only", ERROR_ACCESS_DENIED);

    const auto temporary = target + L"." + std::to_wstring (GetCurrentProcessId()) + L"-"
                           + std::to_wstring (temporaryFileCount.fetch_add (1, std::memory_order_relaxed)) + L".tmp";

    // CREATE_NEW: never write through a file that happens to carry the name already. No sharing while
    // it is written; the handle is not inheritable.
    const auto file = CreateFileW (temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail ("cannot create a file in the folder", GetLastError());

    // The data must be on the disk before the move is: otherwise a power cut after the move could leave
    // the target's name on an empty file.
    const char* failedStep = nullptr;
    DWORD error = 0;
    if (! writeAll (file, static_cast<const char*> (data), numBytes))
        failedStep = "cannot write", error = GetLastError();
    else if (! FlushFileBuffers (file))
        failedStep = "cannot flush to the disk", error = GetLastError();
    if (! CloseHandle (file) && failedStep == nullptr)
        failedStep = "cannot write", error = GetLastError();
    if (failedStep == nullptr && ! moveOver (temporary, target))
        failedStep = "cannot replace the file", error = GetLastError();

    if (failedStep == nullptr)
        return true;

    DeleteFileW (temporary.c_str());
    return fail (failedStep, error);
}

FileContent readWholeFile (const std::string& path)
{
    FileContent result;
    const auto failWith = [&result] (FileContent::Outcome outcome, DWORD error)
    {
        result.outcome = outcome;
        result.reason = describeError (error);
        result.data.clear();
        return result;
    };

    const auto widePath = toWide (path);
    const auto attributes = GetFileAttributesW (widePath.c_str());
    if (widePath.empty() || attributes == INVALID_FILE_ATTRIBUTES)
    {
        const auto error = widePath.empty() ? (DWORD) ERROR_FILE_NOT_FOUND : GetLastError();
        return failWith (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileContent::Outcome::missing
                                                                                         : FileContent::Outcome::failed,
                         error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        result.outcome = FileContent::Outcome::notAFile;
        result.reason = "it is a folder";
        return result;
    }

    const auto file = CreateFileW (widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failWith (FileContent::Outcome::failed, GetLastError());

    // A pipe or a device would make ReadFile wait for a writer.
    if (GetFileType (file) != FILE_TYPE_DISK)
    {
        CloseHandle (file);
        result.outcome = FileContent::Outcome::notAFile;
        result.reason = "it is not a regular file";
        return result;
    }

    char buffer[65536];
    for (;;)
    {
        DWORD n = 0;
        if (! ReadFile (file, buffer, sizeof (buffer), &n, nullptr))
        {
            const auto error = GetLastError();
            CloseHandle (file);
            return failWith (FileContent::Outcome::failed, error);
        }
        if (n == 0)
            break;
        result.data.append (buffer, n);
    }

    CloseHandle (file);
    result.outcome = FileContent::Outcome::read;
    return result;
}

RenameResult renameWithoutReplacing (const std::string& from, const std::string& to, std::string* failureReason)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is taken.
    if (MoveFileExW (toWide (from).c_str(), toWide (to).c_str(), MOVEFILE_WRITE_THROUGH))
        return RenameResult::renamed;

    const auto error = GetLastError();
    if (failureReason != nullptr)
        *failureReason = describeError (error);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? RenameResult::nameTaken : RenameResult::failed;
}
} // namespace qm::platform

#include <algorithm>

//==============================================================================
namespace qm::platform
{
namespace
{
    std::string errorText (DWORD code)
    {
        wchar_t* text = nullptr;
        const auto length = FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                            nullptr,
                                            code,
                                            0,
                                            (LPWSTR) &text,
                                            0,
                                            nullptr);
        std::string result = length > 0 ? toUtf8 (text) : "error " + std::to_string ((unsigned long) code);
        if (text != nullptr)
            LocalFree (text);
        while (! result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
            result.pop_back();
        return result;
    }
} // namespace

std::string lastErrorText()
{
    return errorText (GetLastError());
}

FileInfo getFileInfo (const std::string& path)
{
    FileInfo info;
    const auto wide = toWide (path);
    // Backup semantics open folders too; the handle follows links to what they name.
    const auto file = CreateFileW (wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const auto code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        {
            info.kind = FileInfo::Kind::unknown;
            info.error = errorText (code);
        }
        return info;
    }
    BY_HANDLE_FILE_INFORMATION about {};
    const auto type = GetFileType (file);
    if (type == FILE_TYPE_PIPE)
        info.kind = FileInfo::Kind::pipe;
    else if (type != FILE_TYPE_DISK || ! GetFileInformationByHandle (file, &about))
        info.kind = FileInfo::Kind::other;
    else
    {
        info.device = about.dwVolumeSerialNumber;
        info.file = ((std::uint64_t) about.nFileIndexHigh << 32) | about.nFileIndexLow;
        if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            info.kind = FileInfo::Kind::folder;
        else
        {
            info.kind = FileInfo::Kind::regular;
            info.size = (std::int64_t) (((std::uint64_t) about.nFileSizeHigh << 32) | about.nFileSizeLow);
        }
    }
    CloseHandle (file);
    return info;
}

std::int64_t getFreeDiskBytes (const std::string& path)
{
    ULARGE_INTEGER available {};
    if (! GetDiskFreeSpaceExW (toWide (path).c_str(), &available, nullptr, nullptr))
        return -1;
    return (std::int64_t) available.QuadPart;
}

InputFile::InputFile (const std::string& path)
{
    const auto file = CreateFileW (toWide (path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        error = lastErrorText();
    else
        handle = (std::intptr_t) file;
}

InputFile::~InputFile()
{
    if (handle != -1)
        CloseHandle ((HANDLE) handle);
}

std::int64_t InputFile::read (void* destination, std::int64_t numBytes)
{
    DWORD got = 0;
    const auto chunk = (DWORD) std::min (numBytes, (std::int64_t) 1 << 30);
    if (! ReadFile ((HANDLE) handle, destination, chunk, &got, nullptr))
    {
        if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        error = lastErrorText();
        return -1;
    }
    return (std::int64_t) got;
}

bool InputFile::setPosition (std::int64_t position)
{
    LARGE_INTEGER to {};
    to.QuadPart = position;
    return SetFilePointerEx ((HANDLE) handle, to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t InputFile::getCurrentSize()
{
    LARGE_INTEGER size {};
    return GetFileSizeEx ((HANDLE) handle, &size) ? (std::int64_t) size.QuadPart : -1;
}

namespace
{
    // The files removed when the console asks the process to end. The handler runs on a thread of its own.
    constexpr int removalSlots = 160;
    wchar_t removalPaths[removalSlots][MAX_PATH + 1];
    std::atomic<int> removalState[removalSlots]; // 0 free, 1 being filled or emptied, 2 registered

    BOOL WINAPI removeRegisteredFiles (DWORD type)
    {
        if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT)
            for (int i = 0; i < removalSlots; ++i)
                if (removalState[i].load() == 2)
                    DeleteFileW (removalPaths[i]);
        return FALSE; // and then the default: the process ends
    }
} // namespace

int removeOnTermination (const std::string& path) noexcept
{
    const auto wide = toWide (path);
    if (wide.empty() || wide.size() > MAX_PATH)
        return -1;
    for (int i = 0; i < removalSlots; ++i)
    {
        int expected = 0;
        if (removalState[i].compare_exchange_strong (expected, 1))
        {
            std::copy (wide.begin(), wide.end(), removalPaths[i]);
            removalPaths[i][wide.size()] = 0;
            removalState[i].store (2);
            return i;
        }
    }
    return -1;
}

void keepOnTermination (int token) noexcept
{
    if (token >= 0 && token < removalSlots)
    {
        removalState[token].store (1);
        removalPaths[token][0] = 0;
        removalState[token].store (0);
    }
}

void installRemovalOnTermination()
{
    SetConsoleCtrlHandler (removeRegisteredFiles, TRUE);
}

PendingFile::PendingFile (const std::string& targetPath) : target (targetPath)
{
    const auto slash = target.find_last_of ("/\\");
    const auto folder = slash == std::string::npos ? std::string() : target.substr (0, slash + 1);
    const auto name = slash == std::string::npos ? target : target.substr (slash + 1);
    temporary = folder + "." + name + "." + std::to_string (GetCurrentProcessId()) + "-"
                + std::to_string (temporaryFileCount.fetch_add (1, std::memory_order_relaxed)) + ".part";

    removal = removeOnTermination (temporary);
    // CREATE_NEW: never write through a file that happens to carry the name already. Deleting is shared, so
    // that the console handler can remove it while it is open; the file is hidden, as its name is elsewhere.
    const auto file = CreateFileW (toWide (temporary).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        fail ("cannot create " + temporary);
        keepOnTermination (removal);
        removal = -1;
        return;
    }
    handle = (std::intptr_t) file;
}

PendingFile::~PendingFile()
{
    if (handle != -1)
        CloseHandle ((HANDLE) handle);
    if (! committed && ! temporary.empty() && (handle != -1 || removal != -1))
        DeleteFileW (toWide (temporary).c_str());
    keepOnTermination (removal);
}

void PendingFile::fail (const std::string& what)
{
    if (error.empty())
        error = what + ": " + lastErrorText();
}

bool PendingFile::write (const void* data, std::size_t numBytes)
{
    if (handle == -1 || hasFailed())
        return false;
    auto* bytes = static_cast<const char*> (data);
    while (numBytes > 0)
    {
        auto n = std::min (numBytes, (std::size_t) 1 << 30);
        if (byteLimit >= 0 && position + (std::int64_t) n > byteLimit)
        {
            n = (std::size_t) std::max ((std::int64_t) 0, byteLimit - position);
            if (n == 0)
            {
                SetLastError (ERROR_DISK_FULL);
                fail ("cannot write " + target);
                return false;
            }
        }
        DWORD written = 0;
        if (! WriteFile ((HANDLE) handle, bytes, (DWORD) n, &written, nullptr) || written == 0)
        {
            fail ("cannot write " + target);
            return false;
        }
        bytes += written;
        numBytes -= written;
        position += written;
    }
    return true;
}

bool PendingFile::setPosition (std::int64_t newPosition)
{
    if (handle == -1 || hasFailed())
        return false;
    LARGE_INTEGER to {};
    to.QuadPart = newPosition;
    if (! SetFilePointerEx ((HANDLE) handle, to, nullptr, FILE_BEGIN))
    {
        fail ("cannot write " + target);
        return false;
    }
    position = newPosition;
    return true;
}

bool PendingFile::commit()
{
    if (handle == -1 || hasFailed())
        return false;
    if (! FlushFileBuffers ((HANDLE) handle))
        fail ("cannot write " + target);
    if (! CloseHandle ((HANDLE) handle))
        fail ("cannot write " + target);
    handle = -1;
    if (hasFailed())
        return false;

    const auto info = getFileInfo (target);
    if (info.kind != FileInfo::Kind::missing && info.kind != FileInfo::Kind::regular)
    {
        error = "will not replace " + target + ": " + (info.kind == FileInfo::Kind::folder ? "it is a folder" : "it is not a regular file");
        return false;
    }
    if (const auto attributes = GetFileAttributesW (toWide (target).c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    {
        error = "cannot replace " + target + ": it is read-only";
        return false;
    }
    if (! moveOver (toWide (temporary), toWide (target)))
    {
        fail ("cannot move " + temporary + " to " + target);
        return false;
    }
    committed = true;
    keepOnTermination (removal);
    removal = -1;
    return true;
}
} // namespace qm::platform

namespace qm::platform
{
namespace
{
    // A mailslot's name for a path: the path's FNV-1a hash, since a mailslot name cannot hold a path's colon.
    std::wstring mailslotNameFor (const std::string& path)
    {
        std::uint64_t hash = 1469598103934665603ull;
        for (const auto c : path)
        {
            hash ^= (unsigned char) c;
            hash *= 1099511628211ull;
        }
        wchar_t digits[17];
        swprintf (digits, 17, L"%016llx", (unsigned long long) hash);
        return std::wstring (L"\\\\.\\mailslot\\Quillmar\\") + digits;
    }
} // namespace

ActivationListener::ActivationListener (const std::string& fifoPath, std::function<void()> callback)
    : path (fifoPath),
      onRequest (std::move (callback))
{
    // Reads wait at most 200 ms, so that the thread sees the destructor's stop request.
    const auto slot = CreateMailslotW (mailslotNameFor (path).c_str(), 0, 200, nullptr);
    if (slot == INVALID_HANDLE_VALUE)
        return;

    handle = (std::intptr_t) slot;
    thread = std::thread ([this]
                          { run(); });
}

ActivationListener::~ActivationListener()
{
    if (handle == -1)
        return;

    stopping.store (true);
    thread.join();
    CloseHandle ((HANDLE) handle);
}

void ActivationListener::run()
{
    while (! stopping.load())
    {
        char buffer[64];
        DWORD read = 0;
        if (ReadFile ((HANDLE) handle, buffer, sizeof (buffer), &read, nullptr) && read > 0 && ! stopping.load() && onRequest)
            onRequest();
    }
}

bool sendActivationRequest (const std::string& path)
{
    const auto slot = CreateFileW (mailslotNameFor (path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (slot == INVALID_HANDLE_VALUE)
        return false;

    const char request = 'a';
    DWORD written = 0;
    const auto ok = WriteFile (slot, &request, 1, &written, nullptr) && written == 1;
    CloseHandle (slot);
    return ok;
}

void connectStandardOutputToParentConsole() noexcept
{
    // Output redirected to a file or a pipe is inherited as it is; only output that goes nowhere is
    // sent to the console of the command prompt that started the program.
    const auto output = GetStdHandle (STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE)
        return;

    if (AttachConsole (ATTACH_PARENT_PROCESS))
        freopen ("CONOUT$", "w", stdout);
}

bool silenceJackLibrary()
{
    // The Windows build opens no JACK library.
    return false;
}
} // namespace qm::platform
