// The platform layer's clocks and thread settings that the measurement tools rely on, its file lock and its
// replacement of a file's content in one step.
#include "platform/QMPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Work done on other threads shows up in any thread's reading, in seconds: the spinning threads stop
// once the process has used a third of a second more, and the calling thread, which only waits, must
// then see at least that, and no more than the cores could have done in the time that passed.
TEST (Platform, ProcessCpuTimeCoversEveryThreadInSeconds)
{
    constexpr double work = 0.3;
    const auto start = qm::platform::getProcessCpuSeconds();
    ASSERT_GE (start, 0.0);
    const auto wallStart = std::chrono::steady_clock::now();

    const auto spin = [start]
    {
        while (qm::platform::getProcessCpuSeconds() - start < work)
            continue;
    };
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i)
        spinners.emplace_back (spin);
    for (auto& t : spinners)
        t.join();

    const auto used = qm::platform::getProcessCpuSeconds() - start;
    const auto wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    const auto cores = (double) std::max (1u, std::thread::hardware_concurrency());

    EXPECT_GE (used, work);
    EXPECT_LE (used, wall * cores + 0.05) << "more CPU time than the cores could give: wrong units?";

    // A sleeping process uses next to nothing: this is not a wall clock.
    const auto beforeSleep = qm::platform::getProcessCpuSeconds();
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_LT (qm::platform::getProcessCpuSeconds() - beforeSleep, 0.1);
}

TEST (Platform, TimerSlackIsAcceptedWhereTheSystemHasIt)
{
#if defined(_WIN32)
    EXPECT_FALSE (qm::platform::setCurrentThreadTimerSlack (1000000));
#else
    EXPECT_TRUE (qm::platform::setCurrentThreadTimerSlack (1000000));
    EXPECT_TRUE (qm::platform::setCurrentThreadTimerSlack (0));
#endif
}

// The engines' workers ask for one step above normal: when the system grants it, only the calling
// thread runs higher, and a thread that did not ask keeps the normal priority.
TEST (Platform, RaisedPriorityIsTheCallingThreadsOnly)
{
#if defined(_WIN32)
    const auto currentPriority = [] { return GetThreadPriority (GetCurrentThread()); };
    const int normal = THREAD_PRIORITY_NORMAL, raised = THREAD_PRIORITY_ABOVE_NORMAL;
#else
    const auto currentPriority = [] { return ::getpriority (PRIO_PROCESS, (id_t) ::syscall (SYS_gettid)); };
    const int normal = currentPriority(), raised = -5;
#endif
    bool granted = false;
    int priority = 0;
    std::thread worker ([&]
                        {
                            granted = qm::platform::raiseCurrentThreadPriority();
                            priority = currentPriority();
                        });
    worker.join();

#if defined(_WIN32)
    EXPECT_TRUE (granted) << "Windows lets any thread raise itself one step";
#endif
    if (granted)
        EXPECT_EQ (priority, raised);
    EXPECT_EQ (currentPriority(), normal);
}

// Where the settings live and whether windows can be made: on Windows both are the system's own
// (JUCE's application-data folder, the desktop's displays); on Linux they follow the environment.
TEST (Platform, SessionFolderAndDisplay)
{
#if defined(_WIN32)
    EXPECT_EQ (qm::platform::userConfigDirectory(), "");
    EXPECT_TRUE (qm::platform::sessionHasDisplay());
#else
    const std::string home = std::getenv ("HOME") != nullptr ? std::getenv ("HOME") : "";
    const auto directory = qm::platform::userConfigDirectory();
    const auto* xdg = std::getenv ("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        EXPECT_EQ (directory, xdg);
    else if (! home.empty() && home[0] == '/')
        EXPECT_EQ (directory, home + "/.config");
    const auto* display = std::getenv ("DISPLAY");
    EXPECT_EQ (qm::platform::sessionHasDisplay(), display != nullptr && display[0] != 0);
#endif
}

// A polite termination request (Ctrl+C on Windows, SIGINT on Linux) only sets the flag, which one
// reading clears.
TEST (Platform, QuitRequestIsSeenOnce)
{
    qm::platform::installQuitRequestHandler();
    EXPECT_FALSE (qm::platform::quitRequested());

#if defined(_WIN32)
    // Every process on this console gets the event; the handler runs on a thread of its own. Under Wine
    // a program whose output goes to a pipe has no console that takes events: the runner then starts it
    // on a terminal as well, and says so (QM_TEST_NEEDS_CONSOLE=1).
    if (! GenerateConsoleCtrlEvent (CTRL_C_EVENT, 0))
    {
        const auto error = GetLastError();
        const auto* needed = std::getenv ("QM_TEST_NEEDS_CONSOLE");
        ASSERT_FALSE (needed != nullptr && needed[0] == '1') << "Ctrl+C could not be sent: error " << error;
        GTEST_SKIP() << "no console to send Ctrl+C to (error " << error << ")";
    }
#else
    ASSERT_EQ (std::raise (SIGINT), 0);
#endif
    bool seen = false;
    for (int i = 0; i < 500 && ! seen; ++i)
    {
        seen = qm::platform::quitRequested();
        if (! seen)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    EXPECT_TRUE (seen) << "the request did not reach the flag within 5 s";
    EXPECT_FALSE (qm::platform::quitRequested()) << "reading the flag must clear it";
}

// The user's language as the system reports it. The runner may name the locale it set up, as
// language-REGION (QM_TEST_EXPECTED_LOCALE=ja-JP): then exactly that must come back.
TEST (Platform, UserLocaleIsTheSessions)
{
    const auto locale = qm::platform::getUserLocale();
    const auto* expected = std::getenv ("QM_TEST_EXPECTED_LOCALE");
    if (expected == nullptr || expected[0] == 0)
    {
        // Whatever the session is, the display language starts with the language it belongs to.
        if (! locale.displayLanguage.empty() && ! locale.language.empty())
            EXPECT_EQ (locale.displayLanguage.rfind (locale.language, 0), 0u) << locale.displayLanguage;
        return;
    }

    const std::string tag (expected);
    const auto dash = tag.find ('-');
    EXPECT_EQ (locale.language, tag.substr (0, dash));
    EXPECT_EQ (locale.region, dash == std::string::npos ? "" : tag.substr (dash + 1));
    EXPECT_EQ (locale.displayLanguage, tag);
}

namespace
{
// A fresh folder under the system's temporary directory, removed with everything in it at the end.
struct TemporaryFolder
{
    TemporaryFolder() { std::filesystem::create_directories (path); }
    ~TemporaryFolder() { std::filesystem::remove_all (path); }

    std::string file (const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path = std::filesystem::temp_directory_path()
                               / ("qm_platform_tests_" + std::to_string (std::random_device {}()));
};
} // namespace

// One holder per file, whichever process asks: a second lock on the same file (even from this process)
// is refused until the first is gone, while a lock on another file is independent.
TEST (Platform, FileLockHasOneHolderPerFile)
{
    using State = qm::platform::FileLock::State;
    TemporaryFolder folder;

    {
        qm::platform::FileLock first (folder.file ("a.lock"));
        ASSERT_EQ (first.getState(), State::held);

        qm::platform::FileLock second (folder.file ("a.lock"));
        EXPECT_EQ (second.getState(), State::heldElsewhere);

        qm::platform::FileLock other (folder.file ("b.lock"));
        EXPECT_EQ (other.getState(), State::held);
    }

    qm::platform::FileLock again (folder.file ("a.lock"));
    EXPECT_EQ (again.getState(), State::held) << "the lock outlived its holder";
    EXPECT_TRUE (std::filesystem::exists (folder.file ("a.lock"))) << "the lock file must stay";

    qm::platform::FileLock nowhere (folder.file ("missing/c.lock"));
    EXPECT_EQ (nowhere.getState(), State::failed);
}

// A child started while the lock is held (the application opening a browser) must not keep it after
// the holder lets go: the next launch would otherwise find its settings locked by a stranger.
TEST (Platform, FileLockIsNotInheritedByChildren)
{
    using State = qm::platform::FileLock::State;
    TemporaryFolder folder;

    auto holder = std::make_unique<qm::platform::FileLock> (folder.file ("a.lock"));
    ASSERT_EQ (holder->getState(), State::held);
#if defined(_WIN32)
    // The child inherits every inheritable handle, as std::system's would: this program again, running
    // a test that takes a third of a second or more, and stopped once the check is done.
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT (GetModuleFileNameW (nullptr, self, MAX_PATH), 0u);
    std::wstring commandLine = L"\"" + std::wstring (self) + L"\" --gtest_filter=Platform.ProcessCpuTimeCoversEveryThreadInSeconds";
    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION child {};
    ASSERT_TRUE (CreateProcessW (nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child));
    const auto stopChild = [&child]
    {
        TerminateProcess (child.hProcess, 0);
        WaitForSingleObject (child.hProcess, 10000);
        CloseHandle (child.hThread);
        CloseHandle (child.hProcess);
    };
#else
    ASSERT_EQ (std::system ("sleep 1 < /dev/null > /dev/null 2>&1 &"), 0);
    const auto stopChild = [] {};
#endif
    holder.reset();

    qm::platform::FileLock next (folder.file ("a.lock"));
    EXPECT_EQ (next.getState(), State::held) << "a child process kept the lock";
    stopChild();
}

namespace
{
// Paths as UTF-8 text, as the platform layer takes them.
std::filesystem::path fromUtf8 (const std::string& text)
{
    return std::filesystem::path (std::u8string (text.begin(), text.end()));
}

std::string toUtf8 (const std::filesystem::path& path)
{
    const auto text = path.u8string();
    return std::string (text.begin(), text.end());
}

std::string readWholeFile (const std::string& path)
{
    std::ifstream in (fromUtf8 (path), std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), {});
}

void writeWholeFile (const std::string& path, const std::string& content)
{
    std::ofstream (fromUtf8 (path), std::ios::binary) << content;
}

bool replaceWith (const std::string& path, const std::string& content)
{
    return qm::platform::replaceFileContent (path, content.data(), content.size());
}

// The names in a folder, sorted: what a replacement left behind.
std::vector<std::string> namesIn (const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator (folder))
        names.push_back (toUtf8 (entry.path().filename()));
    std::sort (names.begin(), names.end());
    return names;
}
} // namespace

// A new file, then longer, shorter and empty content over it; a name outside ASCII. Each time the
// target holds exactly the new bytes and nothing else is left in the folder.
TEST (Platform, ReplaceFileContentWritesTheWholeFile)
{
    TemporaryFolder folder;
    const auto target = folder.file ("Quillmar.settings");
    const std::string large (300000, 'x');
    const std::string binary ("a\0b\r\n\x1a\xff", 7);

    for (const auto* content : { &large, &binary })
    {
        for (const std::string& next : { std::string ("first"), *content, std::string ("\xe6\x97\xa5"), std::string() })
        {
            ASSERT_TRUE (replaceWith (target, next)) << next.size() << " bytes";
            EXPECT_EQ (readWholeFile (target), next);
            EXPECT_EQ (namesIn (folder.path), std::vector<std::string> { "Quillmar.settings" });
        }
    }

    const auto unicode = toUtf8 (folder.path / fromUtf8 ("\xe8\xa8\xad\xe5\xae\x9a.settings"));
    ASSERT_TRUE (replaceWith (unicode, "new"));
    EXPECT_EQ (readWholeFile (unicode), "new");
    EXPECT_EQ (namesIn (folder.path).size(), 2u);
}

// A replacement that cannot be made says so and leaves the target as it was, with no temporary file
// beside it.
TEST (Platform, ReplaceFileContentFailsWithoutHarm)
{
    TemporaryFolder folder;

    // The folder does not exist: nothing is created.
    EXPECT_FALSE (replaceWith (folder.file ("missing/Quillmar.settings"), "new"));
    EXPECT_TRUE (namesIn (folder.path).empty());
    EXPECT_FALSE (replaceWith ("", "new"));

    // The target is a folder.
    const auto directory = folder.file ("Quillmar.settings");
    std::filesystem::create_directory (directory);
    writeWholeFile (folder.file ("Quillmar.settings/inside"), "old");
    EXPECT_FALSE (replaceWith (directory, "new"));
    EXPECT_TRUE (std::filesystem::is_directory (directory));
    EXPECT_EQ (readWholeFile (folder.file ("Quillmar.settings/inside")), "old");
    EXPECT_EQ (namesIn (folder.path), std::vector<std::string> { "Quillmar.settings" });

#if defined(_WIN32)
    // A read-only target (Linux replaces it: a file's own permissions do not guard its name there).
    const auto readOnly = folder.file ("read-only.settings");
    writeWholeFile (readOnly, "old");
    const auto wideReadOnly = fromUtf8 (readOnly).wstring();
    ASSERT_TRUE (SetFileAttributesW (wideReadOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE (replaceWith (readOnly, "new"));
    EXPECT_EQ (readWholeFile (readOnly), "old");
    SetFileAttributesW (wideReadOnly.c_str(), FILE_ATTRIBUTE_NORMAL);

    // Another program holds the target open and lets nobody delete or rename it: after the retries the
    // replacement gives up.
    const auto held = folder.file ("held.settings");
    writeWholeFile (held, "old");
    const auto handle = CreateFileW (fromUtf8 (held).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE (handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE (replaceWith (held, "new"));
    CloseHandle (handle);
    EXPECT_EQ (readWholeFile (held), "old");

    EXPECT_EQ (namesIn (folder.path), (std::vector<std::string> { "Quillmar.settings", "held.settings", "read-only.settings" }));
#endif
}

// A reader at any moment finds one of the complete files: a thread reads the target over and over while
// this one replaces it with contents of two sizes. Windows may refuse to open the file for the moment the
// move takes (Wine does, now and then); a file that opens is always whole.
TEST (Platform, ReplaceFileContentIsNeverSeenHalfDone)
{
    TemporaryFolder folder;
    const auto target = folder.file ("Quillmar.settings");
    const std::string contents[] = { std::string (200000, 'a'), std::string (70000, 'b') };
    ASSERT_TRUE (replaceWith (target, contents[0]));

    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 };
    int refused = 0;
    std::vector<std::size_t> tornSizes;
    std::thread reader ([&]
                        {
                            while (! done.load())
                            {
                                {
                                    std::ifstream in (fromUtf8 (target), std::ios::binary);
                                    if (! in.is_open())
                                        ++refused;
                                    else if (const std::string seen (std::istreambuf_iterator<char> (in), {}); seen != contents[0] && seen != contents[1])
                                        tornSizes.push_back (seen.size());
                                }
                                ++reads;
                                // Windows refuses to replace a file while it is open: closed, and with
                                // gaps between reads, as readers do, so that the writer's retries get through.
                                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                            }
                        });

    while (reads.load() == 0)
        std::this_thread::yield();
    constexpr int replacements = 100;
    int replaced = 0;
    for (int i = 1; i <= replacements; ++i)
        replaced += replaceWith (target, contents[i % 2]) ? 1 : 0;
    done = true;
    reader.join();

    EXPECT_TRUE (tornSizes.empty()) << tornSizes.size() << " of " << reads.load() << " reads saw a part, the first " << tornSizes[0] << " bytes";
    EXPECT_LT (refused, reads.load() / 4);
#if defined(_WIN32)
    // A move that found the reader's handle open six times running gave up, as it may.
    EXPECT_GT (replaced, replacements / 2);
#else
    EXPECT_EQ (refused, 0) << "the file was missing for a moment";
    EXPECT_EQ (replaced, replacements);
#endif
    EXPECT_EQ (namesIn (folder.path), std::vector<std::string> { "Quillmar.settings" });
}

// A later launch's request reaches the listener, once per request, and a request with nobody listening
// fails at once instead of waiting (a FIFO left by a crashed listener). On Linux, what is at the path and
// is not a FIFO (a file, a link to one) is neither read nor written.
TEST (Platform, ActivationRequestsReachTheListenerAndNothingElse)
{
    TemporaryFolder folder;
    const auto path = folder.file ("app.activate");
    std::atomic<int> requests { 0 };
    auto arrived = [&requests] (int n)
    {
        for (int i = 0; i < 500 && requests.load() < n; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        return requests.load() >= n;
    };

    EXPECT_FALSE (qm::platform::sendActivationRequest (path));
    {
        qm::platform::ActivationListener listener (path, [&requests]
                                                   { ++requests; });
        ASSERT_TRUE (listener.isListening());
        EXPECT_TRUE (qm::platform::sendActivationRequest (path));
        EXPECT_TRUE (arrived (1));
        EXPECT_TRUE (qm::platform::sendActivationRequest (path));
        EXPECT_TRUE (arrived (2));
    }

#if ! defined(_WIN32)
    EXPECT_FALSE (std::filesystem::exists (path)) << "the FIFO outlived its listener";
    // A crashed listener's FIFO: nobody reads it.
    ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0);
#endif
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (qm::platform::sendActivationRequest (path)) << "delivered to a listener that is gone";
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (1));
    EXPECT_EQ (requests.load(), 2);

#if ! defined(_WIN32)
    const auto file = folder.file ("file.activate");
    std::ofstream (file) << "keep";
    const auto link = folder.file ("link.activate");
    std::filesystem::create_symlink (file, link);
    for (const auto& other : { file, link })
    {
        qm::platform::ActivationListener refused (other, [&requests]
                                                  { ++requests; });
        EXPECT_FALSE (refused.isListening()) << other;
        EXPECT_FALSE (qm::platform::sendActivationRequest (other)) << other;
    }
    std::ifstream in (file);
    EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), "keep");
#endif
}

// A link in the lock file's place, dangling or not, is never followed: the lock fails, and neither the
// link's target nor anything else is created or changed.
TEST (Platform, FileLockNeverFollowsALink)
{
    using State = qm::platform::FileLock::State;
    TemporaryFolder folder;
    std::filesystem::create_directory (folder.file ("settings"));
    std::filesystem::create_directory (folder.file ("elsewhere"));
    writeWholeFile (folder.file ("elsewhere/existing"), "keep");

    for (const auto* target : { "elsewhere/created-by-the-lock", "elsewhere/existing" })
    {
        const auto link = fromUtf8 (folder.file ("settings/Quillmar.lock"));
        std::filesystem::remove (link);
        try
        {
            std::filesystem::create_symlink (fromUtf8 (folder.file (target)), link);
        }
        catch (const std::filesystem::filesystem_error& e)
        {
            GTEST_SKIP() << "links cannot be made here: " << e.what();
        }

        qm::platform::FileLock lock (toUtf8 (link));
        EXPECT_EQ (lock.getState(), State::failed) << target;
    }
    EXPECT_EQ (namesIn (folder.file ("elsewhere")), std::vector<std::string> { "existing" });
    EXPECT_EQ (readWholeFile (folder.file ("elsewhere/existing")), "keep");
}

// Whatever carries the name, reading it returns at once: the bytes of a regular file (also through a
// link), missing for nothing or a dangling link, notAFile for a folder or a named pipe (which is not
// opened for reading: that would wait for a writer).
TEST (Platform, ReadWholeFileSaysWhatItFound)
{
    using Outcome = qm::platform::FileContent::Outcome;
    TemporaryFolder folder;
    writeWholeFile (folder.file ("regular"), std::string ("a\0b\xff", 4));
    writeWholeFile (folder.file ("empty"), "");
    std::filesystem::create_directory (folder.file ("folder"));

    std::vector<std::pair<std::string, Outcome>> cases { { "regular", Outcome::read },
                                                         { "empty", Outcome::read },
                                                         { "missing", Outcome::missing },
                                                         { "missing-folder/file", Outcome::missing },
                                                         { "folder", Outcome::notAFile } };
#if ! defined(_WIN32)
    ASSERT_EQ (::mkfifo (folder.file ("pipe").c_str(), 0644), 0);
    std::filesystem::create_symlink (folder.file ("regular"), folder.file ("link"));
    std::filesystem::create_symlink (folder.file ("nowhere"), folder.file ("dangling"));
    cases.insert (cases.end(), { { "pipe", Outcome::notAFile }, { "link", Outcome::read }, { "dangling", Outcome::missing } });
#endif

    for (const auto& [name, expected] : cases)
    {
        const auto content = qm::platform::readWholeFile (folder.file (name));
        EXPECT_EQ (content.outcome, expected) << name;
        EXPECT_EQ (content.data, expected == Outcome::read ? readWholeFile (folder.file (name)) : std::string()) << name;
        EXPECT_EQ (content.reason.empty(), expected == Outcome::read) << name << ": " << content.reason;
    }
}

// A rename that would replace something changes nothing; the system's reason comes with a failure, also
// with a failed replacement of a file's content.
TEST (Platform, RenameWithoutReplacingNeverReplaces)
{
    using Result = qm::platform::RenameResult;
    TemporaryFolder folder;
    writeWholeFile (folder.file ("a"), "first");
    writeWholeFile (folder.file ("b"), "second");
    std::filesystem::create_directory (folder.file ("c"));

    EXPECT_EQ (qm::platform::renameWithoutReplacing (folder.file ("a"), folder.file ("b")), Result::nameTaken);
    EXPECT_EQ (qm::platform::renameWithoutReplacing (folder.file ("a"), folder.file ("c")), Result::nameTaken);
    std::string reason;
    EXPECT_EQ (qm::platform::renameWithoutReplacing (folder.file ("missing"), folder.file ("d"), &reason), Result::failed);
    EXPECT_FALSE (reason.empty());
    EXPECT_EQ (readWholeFile (folder.file ("a")), "first");
    EXPECT_EQ (readWholeFile (folder.file ("b")), "second");

    EXPECT_EQ (qm::platform::renameWithoutReplacing (folder.file ("a"), folder.file ("d")), Result::renamed);
    EXPECT_EQ (readWholeFile (folder.file ("d")), "first");
    EXPECT_EQ (namesIn (folder.path), (std::vector<std::string> { "b", "c", "d" }));

    reason.clear();
    EXPECT_FALSE (qm::platform::replaceFileContent (folder.file ("missing/x"), "new", 3, &reason));
    EXPECT_FALSE (reason.empty());
}
