/*
 * Turns an argument list into finished renders and one exit status. runCommandLine settles every
 * output name and refuses clashes before the first render starts. Its threads, the calling one
 * included, then take input indexes from a shared atomic counter and pass each file to renderFile.
 * Each result goes into its own slot of codes, while the progress bar and the messages share the
 * bar's mutex because both can write to err. Once the threads are joined, the slots are reduced to
 * one status.
 */
#include "QMRender.h"

#include "QMRenderFormats.h"
#include "QMRenderPaths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

namespace qm::render
{
namespace
{
    /** Where an input's output goes when several are named by -o DIR or --suffix TEXT. */
    std::string outputNameFor (const Options& options, const std::string& input)
    {
        // By the name's bytes, so that a name that is not valid UTF-8 keeps them.
        auto ext = extensionOf (input);
        // When none of these formats is asked for, the input's own extension stays if this build
        // can write it. So x.aiff stays .aiff, while x.mp3 becomes .wav.
        if (options.outputFormat == "wav" || options.outputFormat == "flac" || options.outputFormat == "ogg")
            ext = "." + options.outputFormat;
        else if (options.outputFormat == "aiff")
            ext = ".aiff";
        else if (createFormatForOutput ("x" + ext) == nullptr)
            ext = ".wav"; // MP3 and other formats that cannot be written
        const auto name = fileNameOf (input);
        // The length cut off is that of the input's own extension, not of ext, which may differ:
        // a.aiff written as .wav loses five bytes, not four.
        const auto stem = name.substr (0, name.size() - extensionOf (input).size());
        const auto folder = options.outputDir.empty() ? folderOf (input) : options.outputDir;
        // With folder "out" and suffix "-clean", in/a.wav is joined as out/a-clean.wav. An empty
        // folder adds no slash, since "/a.wav" would point at the root.
        return displayName ((folder.empty() ? std::string() : folder + (folder.back() == '/' ? "" : "/")) + stem + options.suffix + ext);
    }

    std::string clock (double seconds)
    {
        // Rounded to whole seconds before splitting, so 3725.4 gives 1:02:05; a negative time
        // shows as 0:00:00.
        const auto s = (long long) std::max (0.0, std::round (seconds));
        return juce::String::formatted ("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60).toStdString();
    }

    /** The progress of every file being rendered, drawn as one line on a terminal at most five times a
        second. Called from the rendering threads. */
    class ProgressBar
    {
    public:
        // Sized once for all inputs, so a file's index stays valid from every thread. The clock
        // behind the speed and the time left starts here.
        ProgressBar (std::ostream& streamToUse, size_t numFiles) : stream (streamToUse), files (numFiles) {}

        void update (size_t file, double done, double inAll)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Stored even when nothing is drawn, so the next drawing adds up current figures for
            // all files.
            files[file] = { done, inAll };
            const auto now = std::chrono::steady_clock::now();
            if (now - lastDrawn < std::chrono::milliseconds (200))
                return;
            lastDrawn = now;
            draw (now);
        }

        /** Removes the bar, so that a line of text can be written; the next update draws it again. */
        void clear()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (drawn)
                stream << "\r" << std::string (72, ' ') << "\r" << std::flush;
            drawn = false;
            // Without this reset the bar could stay away for up to 200 ms after a message, as
            // update() would still count from the last drawing.
            lastDrawn = {};
        }

        // The mutex that update() and clear() lock themselves. It is not recursive, so neither may
        // be called while the caller holds it.
        std::mutex& lineMutex() { return mutex; }

    private:
        // The caller must hold the mutex. Each file weighs the same whatever its length: one
        // finished and one not yet started make 50 %. No done may exceed its inAll, or the count
        // of dots below would go negative.
        void draw (std::chrono::steady_clock::time_point now)
        {
            double fraction = 0, audioDone = 0;
            for (const auto& f : files)
            {
                fraction += f.inAll > 0 ? f.done / f.inAll : 0.0;
                audioDone += f.done;
            }
            fraction /= (double) files.size();
            const double elapsed = std::chrono::duration<double> (now - started).count();
            const int width = 30;
            const int filled = (int) std::round (fraction * width);
            std::string line = "\r[" + std::string ((size_t) filled, '#') + std::string ((size_t) (width - filled), '.') + "] ";
            // Rounded down, so 99.9 % shows as 99 and 100 appears only when all the files are
            // done.
            line += juce::String::formatted ("%3d %%  %.1f x real time", (int) std::floor (fraction * 100.0), elapsed > 0 ? audioDone / elapsed : 0.0).toStdString();
            // Assumes the pace so far: 20 s spent on a quarter of the work leaves 20 * 0.75 / 0.25
            // = 60 s. Near zero the division would give wild figures, so the estimate waits until
            // 1 % is passed.
            if (fraction > 0.01)
                line += "  " + clock (elapsed * (1.0 - fraction) / fraction) + " left";
            // The trailing spaces cover what a slightly longer line left behind, as the cursor
            // returns without erasing.
            stream << line << "   " << std::flush;
            drawn = true;
        }

        struct File
        {
            double done = 0, inAll = 0;
        };
        std::ostream& stream;
        std::vector<File> files;
        std::mutex mutex;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(), lastDrawn {};
        bool drawn = false;
    };
} // namespace

std::vector<std::pair<std::string, std::string>> writesOf (const Options& options, const std::vector<std::string>& outputs)
{
    std::vector<std::pair<std::string, std::string>> writes;
    // outputs[i] belongs to inputs[i], which is how the label finds its input's name. A lone input
    // needs no name in its label.
    for (size_t i = 0; i < outputs.size(); ++i)
        writes.emplace_back (outputs[i], options.inputs.size() > 1 && i < options.inputs.size() ? "output of " + displayName (options.inputs[i]) + "," : std::string ("output"));
    for (const auto& [path, option] : { std::pair { &options.dumpFeatures, "--dump-features" }, { &options.dumpResults, "--dump-results" }, { &options.dumpSnapshots, "--dump-snapshots" } })
        if (! path->empty())
            writes.emplace_back (*path, std::string (option) + " file");
    return writes;
}

// A refusal by the checks leaves no audio written, though the output folder may already have been
// made.
int runCommandLine (const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressBar)
{
    Options options;
    std::string error;
    if (! parseArguments (args, options, error))
    {
        err << "quillmar-render: " << error << "\n"
            << usage() << "\nTry 'quillmar-render --help' for more information.\n";
        return usageError;
    }
    if (options.showHelp)
    {
        out << helpText();
        return success;
    }
    if (options.showVersion)
    {
        out << versionText();
        return success;
    }

    const bool single = options.outputDir.empty() && options.suffix.empty();
    if (! single && ! options.outputDir.empty())
    {
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (options.outputDir);
        const auto ext = folder.getFileExtension().toLowerCase();
        bool namesAudio = false;
        // Formats that this build cannot write count too, so "-o clean.mp3" is also taken for a
        // mistaken file name, unless a folder of that name exists.
        for (const auto& f : fileFormats())
            namesAudio = namesAudio || (ext.isNotEmpty() && juce::StringArray::fromTokens (f.extensions, " ", "").contains (ext));
        if (! folder.isDirectory() && namesAudio)
        {
            // "-o clean.wav in.wav" means a file, not a folder of that name.
            err << "quillmar-render: -o takes a folder, and " << options.outputDir << " names an audio file; to name the output, give IN OUT\n"
                << usage() << "\n";
            return usageError;
        }
        if (const auto made = folder.isDirectory() ? juce::Result::ok() : folder.createDirectory(); made.failed())
        {
            err << "quillmar-render: cannot create the folder " << folder.getFullPathName() << ": " << made.getErrorMessage() << "\n";
            return cannotWrite;
        }
    }

    const auto count = options.inputs.size();
    std::vector<std::string> outputs (count, options.output);
    if (! single)
    {
        // Two inputs of one name (a/x.wav, b/x.wav) must not write one output.
        std::set<std::string> seen;
        for (size_t i = 0; i < count; ++i)
        {
            outputs[i] = outputNameFor (options, options.inputs[i]);
            // The derived names are compared, not the inputs: with -o out, a/x.wav and b/x.mp3
            // both lead to out/x.wav and are refused.
            if (! seen.insert (outputs[i]).second)
            {
                err << "quillmar-render: two inputs would write " << outputs[i] << "\n";
                return usageError;
            }
        }
    }
    // A sample size that an output's format cannot take is a mistake of the command line.
    if (options.bits != 0)
        for (const auto& output : outputs)
            if (auto format = output == "-" ? std::make_unique<juce::WavAudioFormat>() : createFormatForOutput ("x" + extensionOf (output));
                format != nullptr && ! format->getFormatName().containsIgnoreCase ("ogg") && ! format->getPossibleBitDepths().contains (options.bits))
            {
                // Standard output is judged as WAV. Ogg Vorbis passes with any value, and so does
                // a name that no format answers to.
                err << "quillmar-render: --bits " << options.bits << " cannot be written as " << format->getFormatName() << " (" << output << ")\n"
                    << usage() << "\n";
                return usageError;
            }

    // Before anything is written: no output or dump may replace an input, another output or a non-file.
    if (! checkWrites (options.inputs, writesOf (options, outputs), error))
    {
        err << "quillmar-render: " << error << "\n";
        return cannotWrite;
    }

    // A slot is written only by the thread that took its index and is read after the joins, so the
    // vector needs no lock.
    std::vector<int> codes (count, success);
    // Summaries go to standard output, unless the audio does.
    auto& report = options.output == "-" ? err : out;
    ProgressBar bar (err, count);
    std::atomic<size_t> next { 0 };

    const auto work = [&]
    {
        // The atomic increment hands out each index once; a thread ends when it draws one past the
        // last input.
        for (size_t i; (i = next++) < count;)
        {
            // A copy for each file, since the threads share options and would overwrite each
            // other's input, output and progress callback.
            auto fileOptions = options;
            fileOptions.input = options.inputs[i];
            fileOptions.output = outputs[i];
            if (progressBar && ! options.quiet)
                fileOptions.progress = [&bar, i] (double done, double inAll)
                { bar.update (i, done, inAll); };

            std::string summary, fileError;
            codes[i] = renderFile (fileOptions, summary, fileError);

            // Must come before the lock below, because clear() takes the same mutex.
            bar.clear();
            const std::lock_guard<std::mutex> lock (bar.lineMutex());
            // Damaged input gives both lines: the warning here and the summary below, as its
            // output has been written.
            if (codes[i] != success)
                err << "quillmar-render: " << (codes[i] == damagedInput ? "warning: " : "") << fileError << "\n";
            if ((codes[i] == success || codes[i] == damagedInput) && ! options.quiet)
                report << (single ? "" : fileOptions.input + " -> " + fileOptions.output + ": ") << summary << "\n";
            report.flush();
        }
    };

    // The calling thread counts as one: 8 jobs for 3 inputs start two more threads, and 1 job
    // starts none.
    const int threads = (int) std::min ((size_t) options.jobs, count);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back (work);
    work();
    for (auto& t : pool)
        t.join();

    // The first hard failure in the order of the inputs decides, whichever thread finished first.
    // Damaged input counts only when nothing failed outright: damaged, success, cannotWrite
    // returns cannotWrite.
    for (auto code : codes)
        if (code != success && code != damagedInput)
            return code;
    return std::find (codes.begin(), codes.end(), damagedInput) != codes.end() ? damagedInput : success;
}
} // namespace qm::render
