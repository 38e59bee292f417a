#pragma once

#include "model/QMModelKind.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// quillmar-render's command line: its options, their parsing, the help and the version.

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
    std::string outputDir, suffix; // where outputs of several inputs go: into a folder, or beside each input
    std::string outputFormat; // "wav", "flac", "aiff" or "ogg" for outputs named by -o or --suffix; empty: as the input
    pse::QMModelKind model = pse::QMModelKind::full;
    float amountPercent = 100.0f;
    std::string containerFile, payloadFile;
    bool workerTiming = true; // results reach the filters one hop after their frame
    int blockSize = 256;
    std::string resultsFile; // float32 results applied instead of the network's, one vector per frame
    std::string dumpResults, dumpFeatures, dumpSnapshots;
    int bits = 0; // 0: the output format's default (32-bit float WAV, 24-bit AIFF and FLAC); 16, 24 or 32
    bool resample = true; // convert files at rates the model does not run at, and back
    int jobs = 1; // files rendered at once, each with its own engine
    bool quiet = false; // no progress and no summaries
    bool showHelp = false, showVersion = false;
    std::int64_t failOutputWritesAfter = -1; // tests: writes past this many bytes of a file output fail as on a full disk

    /** Told how far renderFile has come, in seconds of the file's audio done and in all; called on the
        thread that renders, often (the receiver limits its own output). */
    std::function<void (double secondsDone, double secondsInAll)> progress;
};

/** Parses the command line (without the program name). On failure returns false with a message. */
bool parseArguments (const std::vector<std::string>& args, Options& options, std::string& error);

/** The usage lines, the whole --help text and the --version text. */
std::string usage();
std::string helpText();
std::string versionText();
} // namespace qm::render
