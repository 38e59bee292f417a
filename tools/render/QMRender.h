#pragma once

#include "model/QMModelKind.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace qm::render
{
/** Exit codes of quillmar-render. */
enum ExitCode
{
    success = 0,
    usageError = 2,
    badInputFile = 3,
    rateNotSupported = 4,
    modelRejected = 5,
    cannotWrite = 6,
    damagedInput = 7 // the header promised more audio than the file holds: what it holds was rendered and written
};

struct Options
{
    std::string input, output; // the file pair renderFile works on; "-" is standard input or output (WAV)
    std::vector<std::string> inputs; // every input of the command line
    std::string outputDir, suffix;   // where outputs of several inputs go: into a folder, or beside each input
    std::string outputFormat;        // "wav", "flac", "aiff" or "ogg" for outputs named by -o or --suffix; empty: as the input
    pse::QMModelKind model = pse::QMModelKind::full;
    float amountPercent = 100.0f;
    std::string containerFile, payloadFile;
    bool workerTiming = true; // results reach the filters one hop after their frame
    int blockSize = 256;
    std::string resultsFile; // float32 results applied instead of the network's, one vector per frame
    std::string dumpResults, dumpFeatures, dumpSnapshots;
    int bits = 0;            // 0: the output format's default (32-bit float WAV, 24-bit AIFF and FLAC); 16, 24 or 32
    bool resample = true;    // convert files at rates the model does not run at, and back
    int jobs = 1;            // files rendered at once, each with its own engine
    bool quiet = false;      // no progress and no summaries
    bool showHelp = false, showVersion = false;

    /** Told how far renderFile has come, in seconds of the file's audio done and in all; called on the
        thread that renders, often (the receiver limits its own output). */
    std::function<void (double secondsDone, double secondsInAll)> progress;
};

/** Parses the command line (without the program name). On failure returns false with a message. */
bool parseArguments (const std::vector<std::string>& args, Options& options, std::string& error);

/** Renders options.input into options.output as the application's audio path would. Returns an exit
    code. The file is decoded, processed and written a piece at a time, so memory does not grow with
    its length. On failure error holds one line and nothing has been written under the output's name
    (standard output may have had the samples before a failure to read or write). On success, and for damagedInput
    (when the output has been written all the same), summary holds the one-line report; for damagedInput
    error says how many frames the header promised and how many were read. Any thread; several threads
    may render different files at once. */
int renderFile (const Options& options, std::string& summary, std::string& error);

/** The whole command: parses the arguments and renders every input, writing summaries to out (or to
    err when the audio itself goes to standard output), errors and warnings to err, and a progress bar to
    err when progressBar is set. Returns the exit status. Main thread. */
int runCommandLine (const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressBar);

std::string usage();
std::string helpText();
std::string versionText();
} // namespace qm::render
