#pragma once

#include <string>
#include <utility>
#include <vector>

// The renderer's files by identity, not by name: a link, a hard link or a linked folder reaches the same file.

namespace qm::render
{
/** The path as messages give it: absolute, its bytes as given (a name need not be valid UTF-8). */
std::string displayName (const std::string& path);

/** A path's parts by its bytes (a name need not be valid UTF-8): the folder ("" for none), the name in it, and
    its extension in lower case with its dot ("" for none). */
std::string folderOf (const std::string& path);
std::string fileNameOf (const std::string& path);
std::string extensionOf (const std::string& path);

/** Refuses files to be written that would replace an input, one another, or anything that is not a regular
    file, before anything is written: false with a message that names both paths. Files are compared by
    device and inode, links followed; a name not there yet by its folder's identity and its own name.
    Standard input and output ("-") are left out. Each write is a path and what it is ("output",
    "--dump-results file"). Any thread. */
bool checkWrites (const std::vector<std::string>& inputs, const std::vector<std::pair<std::string, std::string>>& writes, std::string& error);
} // namespace qm::render
