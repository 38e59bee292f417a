#include "../QMPlatform.h"

#include <cstdlib>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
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

bool setCurrentThreadTimerSlack (std::uint64_t nanoseconds) noexcept
{
    // prctl takes an unsigned long; 0 means "back to the thread's default".
    return ::prctl (PR_SET_TIMERSLACK, static_cast<unsigned long> (nanoseconds), 0UL, 0UL, 0UL) == 0;
}

double getProcessCpuSeconds() noexcept
{
    // Sums user and system time over every thread of the process, including threads that have ended.
    timespec t {};
    if (::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t) != 0)
        return -1.0;
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

std::int64_t getPeakResidentBytes() noexcept
{
    rusage usage {};
    if (::getrusage (RUSAGE_SELF, &usage) != 0)
        return -1;
    return (std::int64_t) usage.ru_maxrss * 1024; // Linux counts it in kilobytes
}
} // namespace qm::platform

namespace qm::platform
{
namespace
{
    std::string firstEntry (const char* value)
    {
        // LANGUAGE holds a priority list separated by colons; the others hold one locale name.
        std::string s (value != nullptr ? value : "");
        return s.substr (0, s.find (':'));
    }

    bool isPlainCLocale (const std::string& name)
    {
        return name == "C" || name == "POSIX" || name.rfind ("C.", 0) == 0;
    }
} // namespace

UserLocale parseLocaleEnvironment (const char* language, const char* lcAll, const char* lcMessages, const char* lang)
{
    std::string locale;
    for (const auto* candidate : { lcAll, lcMessages, lang })
    {
        if (candidate != nullptr && *candidate != 0)
        {
            locale = candidate;
            break;
        }
    }

    // As gettext does: LANGUAGE overrides the locale's language unless the locale is plain C.
    auto chosen = locale;
    if (! locale.empty() && ! isPlainCLocale (locale) && ! firstEntry (language).empty())
        chosen = firstEntry (language);

    if (chosen.empty() || isPlainCLocale (chosen))
        return {};

    // language[_territory][.codeset][@modifier]
    chosen = chosen.substr (0, chosen.find_first_of (".@"));

    UserLocale result;
    const auto underscore = chosen.find ('_');
    result.language = chosen.substr (0, underscore);
    if (underscore != std::string::npos)
        result.region = chosen.substr (underscore + 1);

    result.displayLanguage = chosen;
    for (auto& c : result.displayLanguage)
        if (c == '_')
            c = '-';

    return result;
}

UserLocale getUserLocale()
{
    return parseLocaleEnvironment (std::getenv ("LANGUAGE"),
                                   std::getenv ("LC_ALL"),
                                   std::getenv ("LC_MESSAGES"),
                                   std::getenv ("LANG"));
}
} // namespace qm::platform

#include <atomic>
#include <csignal>

namespace qm::platform
{
std::string userConfigDirectory()
{
    // The XDG base directory rules: a relative $XDG_CONFIG_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv ("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;

    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] == '/')
        return std::string (home) + "/.config";

    return {};
}

bool sessionHasDisplay()
{
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && display[0] != 0;
}

namespace
{
    std::atomic<bool> quitFlag { false };
    static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

    extern "C" void handleQuitSignal (int)
    {
        quitFlag.store (true, std::memory_order_relaxed);
    }
} // namespace

void installQuitRequestHandler()
{
    struct sigaction action = {};
    action.sa_handler = handleQuitSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}

bool quitRequested() noexcept
{
    return quitFlag.exchange (false, std::memory_order_relaxed);
}
} // namespace qm::platform

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace qm::platform
{
FileLock::FileLock (const std::string& path)
{
    // flock belongs to the open file description, so a second descriptor on the same file, even in this
    // process, is refused. Close-on-exec keeps a launched child (a browser) from holding it after we quit.
    // O_NOFOLLOW: a link in the lock's place (even a dangling one) fails here instead of making us
    // create or lock its target, wherever that is.
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;

    if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        state = errno == EWOULDBLOCK ? State::heldElsewhere : State::failed;
        ::close (fd);
        return;
    }

    handle = fd;
    state = State::held;
}

FileLock::~FileLock()
{
    // Closing the only descriptor releases the lock.
    if (handle >= 0)
        ::close ((int) handle);
}

bool standardErrorIsTerminal() noexcept
{
    return ::isatty (STDERR_FILENO) == 1;
}

void setStandardStreamsBinary() noexcept {}
} // namespace qm::platform

#include <cstdio>
#include <system_error>

namespace qm::platform
{
namespace
{
    // Tells the temporary files of one process apart.
    std::atomic<unsigned> temporaryFileCount { 0 };

    bool writeAll (int fd, const char* data, std::size_t numBytes)
    {
        while (numBytes > 0)
        {
            const auto written = ::write (fd, data, numBytes);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            numBytes -= (std::size_t) written;
        }
        return true;
    }

    // Makes a rename in the folder durable. Failing here changes nothing of the result: the new file is
    // in place for every reader already.
    void syncFolderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        auto folder = std::string (".");
        if (slash != std::string::npos)
            folder = slash == 0 ? std::string ("/") : path.substr (0, slash);
        const int fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
        {
            ::fsync (fd);
            ::close (fd);
        }
    }
} // namespace

bool replaceFileContent (const std::string& path, const void* data, std::size_t numBytes, std::string* failureReason)
{
    const auto fail = [failureReason] (const char* step)
    {
        if (failureReason != nullptr)
            *failureReason = std::string (step) + ": " + std::generic_category().message (errno);
        return false;
    };

    if (path.empty())
    {
        errno = ENOENT;
        return fail ("no file name");
    }

    const auto temporary = path + "." + std::to_string ((long) ::getpid()) + "-"
                           + std::to_string (temporaryFileCount.fetch_add (1, std::memory_order_relaxed)) + ".tmp";

    // O_EXCL: never write through a file (or a link) that happens to carry the name already.
    const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail ("cannot create a file in the folder");

    // The data must be on the disk before the rename is: otherwise a power cut after the rename could
    // leave the new name on an empty file.
    const char* failedStep = nullptr;
    int error = 0;
    if (! writeAll (fd, static_cast<const char*> (data), numBytes))
        failedStep = "cannot write", error = errno;
    else if (::fsync (fd) != 0)
        failedStep = "cannot flush to the disk", error = errno;
    if (::close (fd) != 0 && failedStep == nullptr)
        failedStep = "cannot write", error = errno;
    if (failedStep == nullptr && ::rename (temporary.c_str(), path.c_str()) != 0)
        failedStep = "cannot replace the file", error = errno;

    if (failedStep != nullptr)
    {
        ::unlink (temporary.c_str());
        errno = error;
        return fail (failedStep);
    }

    syncFolderOf (path);
    return true;
}
} // namespace qm::platform

//==============================================================================
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>

namespace qm::platform
{
namespace
{
    using FileStatus = struct stat;
} // namespace

ActivationListener::ActivationListener (const std::string& fifoPath, std::function<void()> callback)
    : path (fifoPath),
      onRequest (std::move (callback))
{
    // Only a FIFO of our own making is read: a link or a file of another kind at the path is left alone.
    FileStatus info {};
    if (::lstat (path.c_str(), &info) != 0)
    {
        if (errno != ENOENT || ::mkfifo (path.c_str(), 0600) != 0)
            return;
    }
    else if (! S_ISFIFO (info.st_mode))
    {
        return;
    }

    // Read and write: the FIFO then never reports the end of its input when a sender closes it.
    const int fd = ::open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;

    int wake[2];
    if (::pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        ::close (fd);
        return;
    }

    handle = fd;
    wakeReadHandle = wake[0];
    wakeHandle = wake[1];
    thread = std::thread ([this]
                          { run(); });
}

ActivationListener::~ActivationListener()
{
    if (handle == -1)
        return;

    stopping.store (true);
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write ((int) wakeHandle, &byte, 1);
    thread.join();

    // The FIFO goes with its reader, unless something else took its place meanwhile.
    FileStatus own {}, atPath {};
    if (::fstat ((int) handle, &own) == 0 && ::lstat (path.c_str(), &atPath) == 0 && own.st_dev == atPath.st_dev && own.st_ino == atPath.st_ino)
        ::unlink (path.c_str());

    ::close ((int) handle);
    ::close ((int) wakeHandle);
    ::close ((int) wakeReadHandle);
}

void ActivationListener::run()
{
    while (! stopping.load())
    {
        pollfd fds[2] = { { (int) handle, POLLIN, 0 }, { (int) wakeReadHandle, POLLIN, 0 } };
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }

        if (stopping.load() || (fds[1].revents & POLLIN) != 0)
            return;

        if ((fds[0].revents & POLLIN) == 0)
            continue;

        // Each request is one byte; several that arrived together are one request.
        char buffer[64];
        bool any = false;
        while (::read ((int) handle, buffer, sizeof (buffer)) > 0)
            any = true;

        if (any && onRequest)
            onRequest();
    }
}

bool sendActivationRequest (const std::string& path)
{
    // Without a reader the open fails (ENXIO) instead of waiting; a path that is not a FIFO is not written.
    FileStatus info {};
    if (::lstat (path.c_str(), &info) != 0 || ! S_ISFIFO (info.st_mode))
        return false;

    const int fd = ::open (path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;

    const char request = 'a';
    const auto written = ::write (fd, &request, 1);
    ::close (fd);
    return written == 1;
}

void connectStandardOutputToParentConsole() noexcept
{
    // A Linux program inherits its terminal.
}

namespace
{
    void printNothing (const char*) {}
} // namespace

bool silenceJackLibrary()
{
    // The same names JUCE tries, in the same order; the handle is kept, so JUCE's later dlopen gets this copy.
    static void* const library = []
    {
        void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
        return handle != nullptr ? handle : ::dlopen ("libjack.so", RTLD_LAZY);
    }();

    if (library == nullptr)
        return false;

    using SetFunction = void (*) (void (*) (const char*));
    auto setError = reinterpret_cast<SetFunction> (::dlsym (library, "jack_set_error_function"));
    auto setInfo = reinterpret_cast<SetFunction> (::dlsym (library, "jack_set_info_function"));
    if (setError != nullptr)
        setError (printNothing);
    if (setInfo != nullptr)
        setInfo (printNothing);
    return setError != nullptr;
}

FileContent readWholeFile (const std::string& path)
{
    FileContent result;
    const auto failWith = [&result] (FileContent::Outcome outcome, int error)
    {
        result.outcome = outcome;
        result.reason = std::generic_category().message (error);
        result.data.clear();
        return result;
    };

    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer, for ever.
    const int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failWith (errno == ENOENT ? FileContent::Outcome::missing : FileContent::Outcome::failed, errno);

    struct stat info {};
    if (::fstat (fd, &info) != 0)
    {
        const auto error = errno;
        ::close (fd);
        return failWith (FileContent::Outcome::failed, error);
    }
    if (! S_ISREG (info.st_mode))
    {
        ::close (fd);
        result.outcome = FileContent::Outcome::notAFile;
        result.reason = S_ISDIR (info.st_mode) ? "it is a folder" : "it is not a regular file";
        return result;
    }

    if (info.st_size > 0)
        result.data.reserve ((std::size_t) info.st_size);
    char buffer[65536];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const auto error = errno;
            ::close (fd);
            return failWith (FileContent::Outcome::failed, error);
        }
        if (n == 0)
            break;
        result.data.append (buffer, (std::size_t) n);
    }

    ::close (fd);
    result.outcome = FileContent::Outcome::read;
    return result;
}

RenameResult renameWithoutReplacing (const std::string& from, const std::string& to, std::string* failureReason)
{
    const auto fail = [failureReason] (int error)
    {
        if (failureReason != nullptr)
            *failureReason = std::generic_category().message (error);
        return error == EEXIST ? RenameResult::nameTaken : RenameResult::failed;
    };

    if (::renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return RenameResult::renamed;
    if (errno != EINVAL && errno != ENOSYS)
        return fail (errno);

    // A file system without the flag: a hard link cannot replace anything either.
    if (::link (from.c_str(), to.c_str()) != 0)
        return fail (errno);
    if (::unlink (from.c_str()) != 0)
    {
        const auto error = errno;
        ::unlink (to.c_str());
        return fail (error);
    }
    return RenameResult::renamed;
}
} // namespace qm::platform
