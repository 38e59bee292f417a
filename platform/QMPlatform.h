#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// The few operating-system services Quillmar needs beyond JUCE and the C++ library.
// Everything that would otherwise call POSIX or Win32 directly goes through here.

namespace qm::platform
{
/** Raises the calling thread's scheduling priority one step above normal.
    Any thread may call it, for itself. Returns false if the system refuses; that is not an error. */
bool raiseCurrentThreadPriority() noexcept;

/** Sets how late, at most, the system may wake the calling thread from a timed sleep or wait so that it
    can serve several wake-ups with one timer interrupt, in nanoseconds. Any thread may call it, for itself.
    Linux: the thread's timer slack (50 µs unless set; real-time threads get none); 0 restores the value
    the thread started with. Windows has no such setting per thread: returns false and changes nothing.
    Returns false if the system refuses. */
bool setCurrentThreadTimerSlack (std::uint64_t nanoseconds) noexcept;

/** CPU time the whole process has used since it started, user plus system, all threads together, in
    seconds; negative if the system cannot tell. Any thread. */
double getProcessCpuSeconds() noexcept;

/** The most memory the process has held in RAM at once since it started (its peak resident set, or on
    Windows its peak working set), in bytes; negative if the system cannot tell. Any thread. */
std::int64_t getPeakResidentBytes() noexcept;

/** The directory where per-user configuration belongs, as an absolute path, or empty if the system
    names none (the caller then uses JUCE's default). On Linux this is $XDG_CONFIG_HOME when it holds an
    absolute path, else $HOME/.config; on Windows it is empty, since JUCE's application-data folder is
    already the right place there. Message thread, at start-up. */
std::string userConfigDirectory();

/** True when the session names a display server for windows. Linux: $DISPLAY is set and not empty;
    without it JUCE would connect to ":0", whichever server listens there (another user's desktop, a
    test's private server). Windows: always true; the desktop's list of displays decides. Message thread,
    at start-up. */
bool sessionHasDisplay();

/** Routes the system's polite termination requests (SIGTERM and SIGINT on Linux, console close and
    Ctrl+C on Windows) to a flag that quitRequested() reads. The handler itself only sets the flag, so
    it is safe whatever the interrupted thread was doing. Call once, from the message thread. */
void installQuitRequestHandler();

/** True once a termination request has arrived since installQuitRequestHandler; clears the flag.
    Any thread, typically a timer on the message thread. */
bool quitRequested() noexcept;

/** An exclusive lock on one file, held from construction until destruction or not at all. No other
    holder, in this process or another, gets it meanwhile; the system drops it when the process ends, also
    when it crashes, and child processes never inherit it. The file is created if missing and is never
    deleted (deleting a lock file would let two holders lock two different files of the same name).
    A symbolic link (or on Windows any reparse point) in the file's place is never followed: the lock
    then fails, so that a link planted there cannot make it create or open a file elsewhere.
    Linux: flock on a close-on-exec descriptor opened with O_NOFOLLOW. Windows: LockFileEx on a handle,
    opened with FILE_FLAG_OPEN_REPARSE_POINT, that others may still open, read, write and delete. Any one
    thread at a time. */
class FileLock
{
public:
    enum class State
    {
        held, // this object holds the lock
        heldElsewhere, // another holder has it
        failed // the file could not be opened or locked (missing folder, no permission)
    };

    /** Tries once to lock the file at path (UTF-8), without waiting. */
    explicit FileLock (const std::string& path);
    ~FileLock();

    FileLock (const FileLock&) = delete;
    FileLock& operator= (const FileLock&) = delete;

    State getState() const noexcept { return state; }

private:
    std::intptr_t handle = -1; // the descriptor or HANDLE, -1 when none is open
    State state = State::failed;
};

/** Receives the requests of later launches to show the running process's window: the hand-over of a
    second launch to the first. Listens from construction until destruction, on a thread of its own,
    which calls onRequest once per request (the callee moves it to its own thread). Linux: a FIFO at path
    (UTF-8; created if missing, never followed if it is a link; anything else at that path makes the
    listener fail), read through a descriptor that also holds it open for writing, so that no writer's
    close ends it; the destructor removes it again (a crash leaves it, and the next listener takes it
    over). Windows: a mailslot named after path (which need not exist as a file). */
class ActivationListener
{
public:
    ActivationListener (const std::string& fifoPath, std::function<void()> onRequest);
    ~ActivationListener();

    ActivationListener (const ActivationListener&) = delete;
    ActivationListener& operator= (const ActivationListener&) = delete;

    /** False when the channel could not be made (then no request arrives). */
    bool isListening() const noexcept { return handle != -1; }

private:
    void run();

    std::string path;
    std::function<void()> onRequest;
    std::intptr_t handle = -1; // the FIFO's descriptor or the mailslot's HANDLE
    std::intptr_t wakeHandle = -1; // Linux: the write end of a pipe that ends run()
    std::intptr_t wakeReadHandle = -1;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

/** Asks the process listening at path (see ActivationListener) to show its window. Never waits for
    the listener and never creates anything at path. True if the request was delivered. Any thread. */
bool sendActivationRequest (const std::string& path);

/** Makes the process's standard output reach the terminal that started it, for a program that prints
    and exits (the application's --help). Linux: nothing to do. Windows: a windowed program gets no
    console; when its output goes nowhere, it attaches to the console of the process that started it (a
    command prompt), if there is one. Main thread, before anything is printed. */
void connectStandardOutputToParentConsole() noexcept;

/** Keeps the JACK client library, which JUCE loads at run time, from printing its errors and notices
    to standard error (six lines at every start without a JACK server, and again at every look for one).
    Linux: loads the library if it is installed and sets its error and info functions to ones that print
    nothing; the library stays loaded for the life of the process, as JUCE keeps it. Windows: nothing to
    do. True if the library is present and silenced. Message thread, before JUCE's JACK device type first
    looks for a server. */
bool silenceJackLibrary();

/** Replaces the content of the file at path (UTF-8) with the given bytes in one step: a reader, or the
    next start after a crash, a kill or a power cut, finds either the whole old file or the whole new one,
    never a part. The bytes go to a new temporary file in the same folder (the file's name with
    ".<process>-<count>.tmp" added), which is flushed to the disk and then moved over the target; the
    target is created if missing. The folder must exist. Returns false if any step fails (missing folder,
    no permission, disk full; on Windows also a read-only target or one that another program holds open
    without sharing), and then the target is as it was and the temporary file is gone (unless the
    process dies mid-write: a killed save can leave one behind). Linux: write, fsync, rename, then fsync
    of the folder. Windows: WriteFile, FlushFileBuffers, MoveFileExW with MOVEFILE_REPLACE_EXISTING and
    MOVEFILE_WRITE_THROUGH (tried again for up to half a second while another program has the target
    open). Any thread; calls that overlap write temporary files of their own, and the last move wins. */
bool replaceFileContent (const std::string& path, const void* data, std::size_t numBytes, std::string* failureReason = nullptr);

/** What readWholeFile found. */
struct FileContent
{
    enum class Outcome
    {
        read,      // data holds the whole file
        missing,   // nothing carries the name (also a dangling link)
        notAFile,  // a folder, a named pipe, a socket or a device carries the name
        failed     // it could not be opened or read (no permission, an input/output error)
    };

    Outcome outcome = Outcome::failed;
    std::string data;
    std::string reason; // the system's text when not read, e.g. "Permission denied"
};

/** Reads the whole regular file at path (UTF-8), following links. Never waits for a writer: a named pipe
    or a device in the file's place is reported as notAFile without being read. Linux: open with
    O_NONBLOCK, then fstat. Windows: CreateFileW, then GetFileType. Any thread. */
FileContent readWholeFile (const std::string& path);

/** What renameWithoutReplacing did. */
enum class RenameResult
{
    renamed,
    nameTaken, // something (a file, a folder, a link) carries the new name already; nothing was changed
    failed     // nothing was changed
};

/** Renames the file at from to the name to (UTF-8; the same folder) unless something carries that name
    already; the check and the rename are one step, so that nothing is ever replaced. Linux: renameat2
    with RENAME_NOREPLACE (link and unlink on a file system without it). Windows: MoveFileExW without
    MOVEFILE_REPLACE_EXISTING. failureReason, if given, receives the system's text on failure. Any thread. */
RenameResult renameWithoutReplacing (const std::string& from, const std::string& to, std::string* failureReason = nullptr);

/** What is at a path (UTF-8; a link is followed to what it names). Any thread. */
struct FileInfo
{
    enum class Kind
    {
        missing, // nothing there (or a link to nothing)
        regular,
        folder,
        pipe, // a FIFO
        other, // a device, a socket
        unknown // the system would not say (no permission); error says why
    };
    Kind kind = Kind::missing;
    std::uint64_t device = 0, file = 0; // together they name the file whatever path reaches it (inode; Windows: volume and file index)
    std::int64_t size = -1; // bytes, for a regular file
    std::string error; // the system's reason, for unknown
};

FileInfo getFileInfo (const std::string& path);

/** Bytes free for this user in the file system that holds path (a folder); negative if the system cannot tell.
    Any thread. */
std::int64_t getFreeDiskBytes (const std::string& path);

/** The system's text for its last error on the calling thread (errno; Windows: GetLastError), such as
    "No space left on device". */
std::string lastErrorText();

/** A file opened by path (UTF-8, also names that are not valid UTF-8 on Linux) for reading from its start. Any
    one thread at a time. */
class InputFile
{
public:
    explicit InputFile (const std::string& path);
    ~InputFile();

    InputFile (const InputFile&) = delete;
    InputFile& operator= (const InputFile&) = delete;

    bool isOpen() const noexcept { return handle != -1; }
    const std::string& getError() const noexcept { return error; } // why opening or the last read failed

    /** Reads up to numBytes at the current position; the bytes read, 0 at the end, -1 on a failure. */
    std::int64_t read (void* destination, std::int64_t numBytes);
    bool setPosition (std::int64_t position);
    /** The file's size now, asked of the system (a file that another program cuts shrinks); -1 on failure. */
    std::int64_t getCurrentSize();

private:
    std::intptr_t handle = -1;
    std::string error;
};

/** A new file that replaces the one at targetPath (UTF-8; a link is followed to the file it names) only when
    commit() has seen every byte on the disk. The bytes go to a hidden temporary file beside the target,
    ".NAME.<process>-<count>.part", which no "*.wav" pattern picks up; it is removed when the object is destroyed
    uncommitted, and when SIGINT or SIGTERM ends the process (see removeOnTermination). Linux: write, fsync,
    close, rename, fsync of the folder. Windows: WriteFile, FlushFileBuffers, MoveFileExW with
    MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH. The first failure is kept with the system's reason and
    makes every later call fail. Any one thread at a time. */
class PendingFile
{
public:
    explicit PendingFile (const std::string& targetPath);
    ~PendingFile();

    PendingFile (const PendingFile&) = delete;
    PendingFile& operator= (const PendingFile&) = delete;

    bool isOpen() const noexcept { return handle != -1; }
    bool hasFailed() const noexcept { return ! error.empty(); }
    const std::string& getError() const noexcept { return error; }
    const std::string& getTemporaryPath() const noexcept { return temporary; }

    bool write (const void* data, std::size_t numBytes);
    bool setPosition (std::int64_t position);

    /** Makes the file complete on the disk and moves it over the target (refusing a target that is not a
        regular file); false, with the reason, if any step fails, and then the target is as it was. */
    bool commit();

    /** Where failures are made for tests: writes past this many bytes of the file fail as on a full disk. */
    void failWritesAfter (std::int64_t numBytes) noexcept { byteLimit = numBytes; }

private:
    void fail (const std::string& what);

    std::string target, temporary, error;
    std::intptr_t handle = -1;
    std::int64_t position = 0, byteLimit = -1;
    int removal = -1;
    bool committed = false;
};

/** Has the file at path removed if SIGINT or SIGTERM (Windows: Ctrl+C, console close) ends the process before
    keepOnTermination(token) is called; -1 when it cannot be registered (too many, or too long a path). Any
    thread. The handler installed by installRemovalOnTermination removes every registered file and then ends
    the process as the signal would have (Linux: it raises the signal again with the default action). */
int removeOnTermination (const std::string& path) noexcept;
void keepOnTermination (int token) noexcept;

/** Installs that handler; call once from the main thread of a program that writes files (not with
    installQuitRequestHandler, which keeps the process running). */
void installRemovalOnTermination();

/** True when the process's standard error is a terminal (a person watching), false when it goes to a
    file, a pipe or nowhere. Any thread. */
bool standardErrorIsTerminal() noexcept;

/** Makes standard input and standard output carry bytes unchanged, so that binary data can pass through
    a pipe. Linux: nothing to do. Windows: switches both from text to binary mode. Call once, from the main
    thread, before either is used. */
void setStandardStreamsBinary() noexcept;

/** The user's language settings, used once at start-up to choose the translation table.
    Each field is as the system reports it (any case) or empty when it cannot be read. */
struct UserLocale
{
    std::string language; // ISO 639 language, e.g. "zh"
    std::string region; // ISO 3166 country, e.g. "TW"
    std::string displayLanguage; // the first preferred interface language, e.g. "zh-Hant-TW"
};

/** Reads the user's language settings. Message thread.
    Linux: the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that names a language (LANGUAGE only
    while the locale is not "C"/"POSIX", as gettext does). Windows: the user default locale and the
    user's preferred interface languages. */
UserLocale getUserLocale();

#if ! defined(_WIN32)
/** Linux: the settings that the given values of LANGUAGE, LC_ALL, LC_MESSAGES and LANG describe
    (null or empty for unset). "zh_TW.UTF-8" gives language "zh" and region "TW"; the display language
    is the chosen entry with its encoding and modifier removed and '_' replaced by '-'. Pure. */
UserLocale parseLocaleEnvironment (const char* language, const char* lcAll, const char* lcMessages, const char* lang);
#endif
} // namespace qm::platform
