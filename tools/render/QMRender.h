#pragma once

#include "QMRenderOptions.h"

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace qm::render
{
/** Renders options.input into options.output as the application's audio path would. Returns an exit
    code. The file is decoded, processed and written a piece at a time, so memory does not grow with
    its length. On failure error holds one line and nothing has been written under the output's name
    (standard output may have had the samples before a failure to read or write). On success, and for damagedInput
    (when the output has been written all the same), summary holds the one-line report; for damagedInput
    error says how many frames the header promised and how many were read. Any thread; several threads
    may render different files at once. */
int renderFile (const Options& options, std::string& summary, std::string& error);

/** Every file a render of these outputs writes, with what it is: the outputs, then the dumps. */
std::vector<std::pair<std::string, std::string>> writesOf (const Options& options, const std::vector<std::string>& outputs);

/** The whole command: parses the arguments and renders every input, writing summaries to out (or to
    err when the audio itself goes to standard output), errors and warnings to err, and a progress bar to
    err when progressBar is set. Returns the exit status. Main thread. */
int runCommandLine (const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressBar);

} // namespace qm::render
