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

#include <algorithm>
#include <cstring>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace qm::platform
{
std::string lastErrorText()
{
    char buffer[256] = {};
    // The GNU strerror_r returns its text, which need not be in buffer.
    return ::strerror_r (errno, buffer, sizeof (buffer));
}

FileInfo getFileInfo (const std::string& path)
{
    FileInfo info;
    struct stat st = {};
    if (::stat (path.c_str(), &st) != 0)
    {
        if (errno != ENOENT && errno != ENOTDIR)
        {
            info.kind = FileInfo::Kind::unknown;
            info.error = lastErrorText();
        }
        return info;
    }
    info.device = (std::uint64_t) st.st_dev;
    info.file = (std::uint64_t) st.st_ino;
    if (S_ISREG (st.st_mode))
    {
        info.kind = FileInfo::Kind::regular;
        info.size = (std::int64_t) st.st_size;
    }
    else
        info.kind = S_ISDIR (st.st_mode) ? FileInfo::Kind::folder : S_ISFIFO (st.st_mode) ? FileInfo::Kind::pipe
                                                                                          : FileInfo::Kind::other;
    return info;
}

std::int64_t getFreeDiskBytes (const std::string& path)
{
    struct statvfs st = {};
    if (::statvfs (path.c_str(), &st) != 0)
        return -1;
    return (std::int64_t) st.f_bavail * (std::int64_t) st.f_frsize;
}

InputFile::InputFile (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        error = lastErrorText();
    else
        handle = fd;
}

InputFile::~InputFile()
{
    if (handle != -1)
        ::close ((int) handle);
}

std::int64_t InputFile::read (void* destination, std::int64_t numBytes)
{
    for (;;)
    {
        const auto got = ::read ((int) handle, destination, (size_t) numBytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = lastErrorText();
        return (std::int64_t) got;
    }
}

bool InputFile::setPosition (std::int64_t position)
{
    return ::lseek ((int) handle, (off_t) position, SEEK_SET) == (off_t) position;
}

std::int64_t InputFile::getCurrentSize()
{
    struct stat st = {};
    return ::fstat ((int) handle, &st) == 0 ? (std::int64_t) st.st_size : -1;
}

namespace
{
    // The files removed when a termination signal ends the process. The handler reads only these fixed
    // arrays: a slot's path is complete before its state says so.
    constexpr int removalSlots = 160;
    char removalPaths[removalSlots][PATH_MAX];
    std::atomic<int> removalState[removalSlots]; // 0 free, 1 being filled or emptied, 2 registered
    static_assert (std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

    extern "C" void removeRegisteredFilesAndEnd (int signalNumber)
    {
        for (int i = 0; i < removalSlots; ++i)
            if (removalState[i].load() == 2)
                ::unlink (removalPaths[i]);
        ::signal (signalNumber, SIG_DFL);
        ::raise (signalNumber);
    }

    /** A link at path followed to the file it names, so that the link stays and its file is replaced. */
    std::string followLinks (const std::string& path)
    {
        struct stat st = {};
        if (::lstat (path.c_str(), &st) != 0 || ! S_ISLNK (st.st_mode))
            return path;
        char resolved[PATH_MAX];
        if (::realpath (path.c_str(), resolved) != nullptr)
            return resolved;
        return path; // a link to nothing: replaced itself
    }
} // namespace

int removeOnTermination (const std::string& path) noexcept
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < removalSlots; ++i)
    {
        int expected = 0;
        if (removalState[i].compare_exchange_strong (expected, 1))
        {
            std::memcpy (removalPaths[i], path.c_str(), path.size() + 1);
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
    struct sigaction action = {};
    action.sa_handler = removeRegisteredFilesAndEnd;
    sigemptyset (&action.sa_mask);
    sigaddset (&action.sa_mask, SIGINT);
    sigaddset (&action.sa_mask, SIGTERM);
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}

PendingFile::PendingFile (const std::string& targetPath) : target (followLinks (targetPath))
{
    const auto slash = target.rfind ('/');
    const auto folder = slash == std::string::npos ? std::string() : target.substr (0, slash + 1);
    const auto name = slash == std::string::npos ? target : target.substr (slash + 1);
    temporary = folder + "." + name + "." + std::to_string ((long) ::getpid()) + "-"
                + std::to_string (temporaryFileCount.fetch_add (1, std::memory_order_relaxed)) + ".part";

    removal = removeOnTermination (temporary);
    // O_EXCL: never write through a file (or a link) that happens to carry the name already.
    const int fd = ::open (temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        fail ("cannot create " + temporary);
        keepOnTermination (removal);
        removal = -1;
        return;
    }
    handle = fd;
}

PendingFile::~PendingFile()
{
    if (handle != -1)
        ::close ((int) handle);
    if (! committed && ! temporary.empty() && (handle != -1 || removal != -1))
        ::unlink (temporary.c_str());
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
        auto n = numBytes;
        if (byteLimit >= 0 && position + (std::int64_t) n > byteLimit)
        {
            n = (std::size_t) std::max ((std::int64_t) 0, byteLimit - position);
            if (n == 0)
            {
                errno = ENOSPC;
                fail ("cannot write " + target);
                return false;
            }
        }
        const auto written = ::write ((int) handle, bytes, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            if (written == 0)
                errno = ENOSPC;
            fail ("cannot write " + target);
            return false;
        }
        bytes += written;
        numBytes -= (std::size_t) written;
        position += written;
    }
    return true;
}

bool PendingFile::setPosition (std::int64_t newPosition)
{
    if (handle == -1 || hasFailed())
        return false;
    if (::lseek ((int) handle, (off_t) newPosition, SEEK_SET) != (off_t) newPosition)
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
    // The data must be on the disk before the rename is: otherwise a power cut after the rename could
    // leave the target's name on a short file.
    if (::fsync ((int) handle) != 0)
        fail ("cannot write " + target);
    if (::close ((int) handle) != 0)
        fail ("cannot write " + target);
    handle = -1;
    if (hasFailed())
        return false;

    struct stat st = {};
    if (::stat (target.c_str(), &st) == 0 && ! S_ISREG (st.st_mode))
    {
        error = "will not replace " + target + ": " + (S_ISDIR (st.st_mode) ? "it is a folder" : "it is not a regular file");
        return false;
    }
    if (::rename (temporary.c_str(), target.c_str()) != 0)
    {
        fail ("cannot move " + temporary + " to " + target);
        return false;
    }
    committed = true;
    keepOnTermination (removal);
    removal = -1;
    syncFolderOf (target);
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
