/*
 * Decides whether the files about to be written would destroy something, and splits paths into
 * their parts by bytes. checkWrites first turns the existing inputs into keys, then takes the
 * writes in order: each must be missing or a regular file, and its key must match neither an
 * input's nor an earlier write's. The keys come from keyOf, which looks at the file system, while
 * folderOf, fileNameOf and extensionOf work on the text alone. The first conflict ends the check
 * with its message.
 */
#include "QMRenderPaths.h"

#include "platform/QMPlatform.h"

#include <juce_core/juce_core.h>

#include <cctype>
#include <tuple>

namespace qm::render
{
namespace
{
    bool isAbsolute (const std::string& path)
    {
#if defined(_WIN32)
        return (path.size() > 1 && path[1] == ':') || (! path.empty() && (path[0] == '\\' || path[0] == '/'));
#else
        return ! path.empty() && path[0] == '/';
#endif
    }

    /** Where a path's file is, whatever name reaches it. */
    struct Key
    {
        // Both numbers are compared, since a file number is unique only within its device.
        std::uint64_t device = 0, file = 0;
        std::string name; // empty for a file that exists; else the name within its folder
        bool operator== (const Key& other) const { return std::tie (device, file, name) == std::tie (other.device, other.file, other.name); }
    };

    // The info must be that of the same path. For a missing "out/a.wav" the key is the identity of
    // "out" plus "a.wav", so another route to that folder gives an equal key.
    Key keyOf (const std::string& path, const platform::FileInfo& info)
    {
        if (info.kind != platform::FileInfo::Kind::missing)
            return { info.device, info.file, {} };
#if defined(_WIN32)
        const auto slash = path.find_last_of ("/\\");
#else
        const auto slash = path.rfind ('/');
#endif
        // A bare name is looked up in ".", and "/a.wav" in "/": cutting at slash 0 would leave an
        // empty folder name.
        const auto folder = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/")
                                                                                        : path.substr (0, slash);
        const auto name = slash == std::string::npos ? path : path.substr (slash + 1);
        const auto folderInfo = platform::getFileInfo (folder);
        if (folderInfo.kind == platform::FileInfo::Kind::missing)
            return { 0, 0, displayName (path) }; // a folder not there yet: only its name can tell
        return { folderInfo.device, folderInfo.file, name };
    }
} // namespace

namespace
{
    size_t lastSeparator (const std::string& path)
    {
#if defined(_WIN32)
        return path.find_last_of ("/\\");
#else
        return path.rfind ('/');
#endif
    }
} // namespace

std::string folderOf (const std::string& path)
{
    const auto slash = lastSeparator (path);
    // "x/a.wav" gives "x", "/a.wav" gives "/" and "a.wav" gives an empty string.
    return slash == std::string::npos ? std::string() : slash == 0 ? path.substr (0, 1)
                                                                   : path.substr (0, slash);
}

std::string fileNameOf (const std::string& path)
{
    const auto slash = lastSeparator (path);
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

std::string extensionOf (const std::string& path)
{
    // The search is kept to the file name, so a dot in a folder, as in "v1.2/take", is not taken
    // for an extension.
    const auto name = fileNameOf (path);
    const auto dot = name.rfind ('.');
    // A leading dot marks a hidden file, not an extension: ".wav" gives nothing, while "a.tar.GZ"
    // gives ".gz".
    if (dot == std::string::npos || dot == 0)
        return {};
    auto ext = name.substr (dot);
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 can
    // be where char is signed.
    for (auto& c : ext)
        c = (char) std::tolower ((unsigned char) c);
    return ext;
}

std::string displayName (const std::string& path)
{
    if (path == "-" || isAbsolute (path))
        return path;
    auto cwd = juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString();
    if (path == ".")
        return cwd;
    // Only the dot is dropped, so "./a.wav" in /home/x becomes /home/x/a.wav.
    if (path.rfind ("./", 0) == 0)
        return cwd + path.substr (1);
    return cwd + (cwd.empty() || cwd.back() == '/' ? "" : "/") + path;
}

bool checkWrites (const std::vector<std::string>& inputs, const std::vector<std::pair<std::string, std::string>>& writes, std::string& error)
{
    std::vector<std::pair<Key, std::string>> readKeys;
    for (const auto& input : inputs)
    {
        if (input == "-")
            continue;
        const auto info = platform::getFileInfo (input);
        // An input that is missing has no contents to lose, so it takes no part in the comparison.
        if (info.kind != platform::FileInfo::Kind::missing)
            readKeys.emplace_back (keyOf (input, info), input);
    }

    std::vector<std::pair<Key, std::string>> writeKeys;
    for (const auto& [path, role] : writes)
    {
        if (path.empty() || path == "-")
            continue;
        const auto info = platform::getFileInfo (path);
        // This comes before the key is made, so that folders, devices and files that cannot be
        // examined are refused even when nothing else conflicts.
        if (info.kind != platform::FileInfo::Kind::missing && info.kind != platform::FileInfo::Kind::regular)
        {
            error = "the " + role + " " + displayName (path) + " is "
                    + (info.kind == platform::FileInfo::Kind::folder    ? std::string ("a folder")
                       : info.kind == platform::FileInfo::Kind::unknown ? "out of reach (" + info.error + ")"
                                                                        : std::string ("not a regular file"))
                    + ": it is not replaced";
            return false;
        }
        const auto key = keyOf (path, info);
        for (const auto& [readKey, input] : readKeys)
            if (readKey == key)
            {
                error = "the " + role + " " + displayName (path) + " would overwrite its input " + displayName (input) + " (the same file)";
                return false;
            }
        for (const auto& [writeKey, other] : writeKeys)
            if (writeKey == key)
            {
                error = "the " + role + " " + displayName (path) + " and " + displayName (other) + " are the same file";
                return false;
            }
        // Added only after both comparisons, so a write never matches itself, yet the same path
        // listed twice is refused.
        writeKeys.emplace_back (key, path);
    }
    return true;
}
} // namespace qm::render
