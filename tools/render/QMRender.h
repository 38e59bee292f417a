#pragma once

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
    cannotWrite = 6
};

struct Options
{
    std::string input, output;
    int model = 0;          // 0 Full, 1 Lite
    float amountPercent = 100.0f;
    std::string containerFile, payloadFile;
    bool workerTiming = true; // results reach the filters one hop after their frame
    int blockSize = 256;
    std::string resultsFile; // float32 results applied instead of the network's, one vector per frame
    std::string dumpResults, dumpFeatures, dumpSnapshots;
    int bits = 32; // 32 float, or 16/24 PCM
};

/** Parses the command line (without the program name). On failure returns false with a message. */
bool parseArguments (const std::vector<std::string>& args, Options& options, std::string& error);

/** Renders a file as the application's audio path would. Returns an exit code; on failure error holds
    one line, and nothing has been written. On success summary holds the one-line report. */
int renderFile (const Options& options, std::string& summary, std::string& error);

std::string usage();
} // namespace qm::render
