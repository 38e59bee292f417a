/*
 * Turns the command line into an Options and supplies the texts the program prints about itself.
 * parseArguments makes one pass over the arguments, storing each option as it is met and setting
 * file names aside; then it decides from the stored options whether those names are an input and
 * an output or a list of inputs. Checks that involve several options wait until the pass is over,
 * so options and files may come in any order. No file is opened here: paths are stored as typed.
 */
#include "QMRenderOptions.h"

#include "QMEngineFactory.h"
#include "QMRenderFormats.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cmath>

namespace qm::render
{
namespace
{
    // Takes decimal and exponent notation with blanks around it, so "80", " 80 " and "8e1" all
    // give 80. The character test has to come before the conversion, because getDoubleValue
    // reports no failure and gives 0 for text that is not a number; it also keeps out "inf" and
    // "nan". Ranges are left to the caller.
    bool parseNumber (const std::string& text, double& value)
    {
        const auto s = juce::String (text).trim();
        if (s.isEmpty() || ! s.containsOnly ("0123456789.-+eE"))
            return false;
        value = s.getDoubleValue();
        // A number too large for a double, such as 1e999, becomes infinite and is refused here.
        return std::isfinite (value);
    }
} // namespace

// Also opens helpText, which adds the line break that is missing at the end here.
std::string usage()
{
    return "Usage: quillmar-render [OPTION]... IN OUT\n"
           "  or:  quillmar-render [OPTION]... IN... -o DIR\n"
           "  or:  quillmar-render [OPTION]... IN... --suffix TEXT";
}

// The format lists come from functions, but ranges and defaults are typed into the text, such as 0
// to 120 for --amount and 256 for --block. A change to the checks in parseArguments or to the
// defaults in Options has to be repeated here.
std::string helpText()
{
    return usage() + "\n"
                     "Removes room reverberation from speech recordings with the engine of the Quillmar application,\n"
                     "exactly as it runs live (the same models, filters and timing), as fast as the computer allows.\n"
                     "\n"
                     "IN and OUT are audio files; \"-\" stands for standard input or output (WAV only). A named pipe\n"
                     "is read as a stream, like standard input; folders and devices are refused. Use -- before\n"
                     "file names that start with '-'.\n"
                     "Formats read: "
           + readableFormatList() + ".\n"
                                    "Formats written: "
           + writableFormatList() + ";\n"
                                    "the output's format follows its file name's extension.\n"
                                    "Files at rates the model does not run at are converted to the nearest rate it runs at, processed\n"
                                    "and converted back, so the output has the input's rate and length.\n"
                                    "\n"
                                    "Options:\n"
                                    "      --model full|lite       the network: Full (128 bands, changes dry speech least) or Lite\n"
                                    "                              (24 bands, removes more reverberation in rooms with a T60 of\n"
                                    "                              0.4 s or more, less processor time) (default: full)\n"
                                    "      --amount PERCENT        how much reverberation to remove, 0 to 120 (default: 100)\n"
                                    "  -o, --output-dir DIR        write each output into DIR under its input's name\n"
                                    "      --suffix TEXT           write each output beside its input, TEXT added to its name\n"
                                    "      --format wav|flac|aiff|ogg\n"
                                    "                              format of outputs named by -o or --suffix (default: the input's\n"
                                    "                              format when it can be written, else wav)\n"
                                    "      --bits 16|24|32         sample size of WAV, AIFF and FLAC output; 32 is float, WAV only\n"
                                    "                              (default: 32 for WAV, 24 for AIFF and FLAC)\n"
                                    "      --no-resample           refuse files at rates the model does not run at instead of\n"
                                    "                              converting them\n"
                                    "  -j, --jobs N                render N files at once, each with its own engine (default: 1)\n"
                                    "  -q, --quiet                 no progress bar and no summaries; errors are still reported\n"
                                    "      --timing worker|inline  results reach the filters one hop after their frame, as in the\n"
                                    "                              application and in plugins offline (worker), or at once, as in\n"
                                    "                              plugins given blocks longer than a hop (inline) (default: worker)\n"
                                    "      --block N               samples per processing call, 1 to 1048576 (default: 256)\n"
                                    "      --container FILE        use the model in this container instead of the built-in one\n"
                                    "      --payload FILE          use this model payload instead of the built-in model\n"
                                    "      --results FILE          apply these float32 results instead of the network's, one\n"
                                    "                              vector per frame\n"
                                    "      --dump-features FILE    write every hop's features as float32\n"
                                    "      --dump-results FILE     write every hop's results as float32\n"
                                    "      --dump-snapshots FILE   write the gains applied at every hop as float32\n"
                                    "  -h, --help                  show this help and exit\n"
                                    "      --version               show the version and the built-in models and exit\n"
                                    "\n"
                                    "A progress bar appears when standard error is a terminal; at the end of each file a line gives\n"
                                    "its length, the speed as a multiple of real time, the output's peak level and whether it\n"
                                    "clipped. Integer and Vorbis output is limited to full scale (never wrapped); 32-bit float WAV\n"
                                    "keeps peaks above it.\n"
                                    "\n"
                                    "Nothing is replaced unless the new file is complete on the disk: each output is written to a\n"
                                    "hidden \".NAME.*.part\" file beside it, synced and then moved over the old one; on any\n"
                                    "failure (a full disk, an interruption) the old file stays as it was. An output or dump that\n"
                                    "is an input (through any link), another output, a folder or a device is refused first.\n"
                                    "A length in a compressed file's header is a claim: FLAC and Ogg Vorbis files are as long\n"
                                    "as what decodes, and an MP3 file is believed up to 8 frames per byte (its lowest bit rate,\n"
                                    "8 kbit/s at 8 kHz, carries 576 frames in 72 bytes); a file that ends early or is cut while\n"
                                    "it is read is rendered as far as it holds (status 7).\n"
                                    "\n"
                                    "Exit status:\n"
                                    "  0  every file was rendered\n"
                                    "  2  the command line is wrong\n"
                                    "  3  an input could not be read (nothing was written for it)\n"
                                    "  4  an input's sample rate is not supported (with --no-resample)\n"
                                    "  5  the model could not be loaded\n"
                                    "  6  an output could not be written\n"
                                    "  7  an input was damaged: its header promised more audio than the file holds, or it was cut\n"
                                    "     while it was read. What it holds was rendered and written, and a warning says what\n"
                                    "     was expected and read.\n"
                                    "With several inputs every file is tried: the status is that of the first file that failed\n"
                                    "(3 to 6), else 7 if any file was damaged, else 0.\n"
                                    "\n"
                                    "Examples:\n"
                                    "  quillmar-render lecture.flac lecture-clean.flac\n"
                                    "  quillmar-render --model lite --amount 80 -o clean episode1.mp3 episode2.mp3\n"
                                    "  quillmar-render --suffix -clean -j 2 interviews/*.wav\n"
                                    "  cat talk.wav | quillmar-render --quiet - - | aplay\n";
}

std::string versionText()
{
    auto text = std::string ("quillmar-render ") + QM_VERSION + "\n";
    for (const auto model : { pse::QMModelKind::full, pse::QMModelKind::lite })
    {
        // A size of 0 means that no container is built in for this model. Otherwise the hash
        // covers the container's bytes, so programs with identical containers print identical
        // lines.
        const auto container = pse::getEmbeddedContainer (model);
        text += std::string (pse::getModelName (model)) + " model: ";
        if (container.size == 0)
            text += "none built in\n";
        else
            text += "container of " + std::to_string (container.size) + " bytes, SHA-256 "
                    + juce::SHA256 (container.data, (size_t) container.size).toHexString().removeCharacters (" ").toStdString() + "\n";
    }
    return text;
}

// Options are written as they are read, so after a false return some of them may already have
// changed. When an option is repeated, the last value wins. The first error ends the parsing, even
// if --help follows it.
bool parseArguments (const std::vector<std::string>& args, Options& options, std::string& error)
{
    std::vector<std::string> positional;

    for (size_t i = 0; i < args.size(); ++i)
    {
        // A copy, so that a short form can be replaced by its long one; messages then name the
        // long form, as in "option --output-dir needs a value" for a final -o.
        auto arg = args[i];
        if (arg == "--")
        {
            // Everything after "--" is a file, also a name that starts with '-'.
            positional.insert (positional.end(), args.begin() + (std::ptrdiff_t) i + 1, args.end());
            break;
        }
        // Short forms.
        if (arg == "-h")
            arg = "--help";
        else if (arg == "-q")
            arg = "--quiet";
        else if (arg == "-o")
            arg = "--output-dir";
        else if (arg == "-j")
            arg = "--jobs";

        // A lone "-" and ordinary names fail this test and go on to the file branch, as does a
        // single-dash word, which is refused there.
        const bool isOption = arg.size() > 2 && arg.rfind ("--", 0) == 0;
        if (! isOption)
        {
            // "-" alone is kept as a file name, since it stands for standard input or output. A
            // value joined to its short option is not understood: "-j4" matches no short form and
            // ends here, so it must be given as "-j 4".
            if (arg.size() > 1 && arg[0] == '-')
            {
                error = "unknown option " + arg;
                return false;
            }
            positional.push_back (arg);
            continue;
        }

        // Options without a value.
        if (arg == "--help" || arg == "--version" || arg == "--quiet" || arg == "--no-resample")
        {
            // The flags are combined with their old values, because this block runs for each of
            // the four options: a plain assignment would let --quiet clear a --help seen before
            // it. resample works the other way round, starting true and cleared only by
            // --no-resample.
            options.showHelp |= arg == "--help";
            options.showVersion |= arg == "--version";
            options.quiet |= arg == "--quiet";
            options.resample &= arg != "--no-resample";
            continue;
        }

        // A new option with a value needs an entry here as well as a branch below. Without the
        // entry it is refused before its value is read. The whole argument is compared, so
        // "--jobs=4" is unknown too.
        static const std::vector<std::string> withValue { "--model", "--amount", "--container", "--payload", "--timing", "--block", "--bits", "--jobs", "--output-dir", "--suffix", "--format", "--results", "--dump-results", "--dump-features", "--dump-snapshots" };
        if (std::find (withValue.begin(), withValue.end(), arg) == withValue.end())
        {
            error = "unknown option " + arg;
            return false;
        }
        if (i + 1 >= args.size())
        {
            error = "option " + arg + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like, which is what lets "--suffix -clean"
        // work. Advancing i keeps the value from being read again as an option or a file.
        const auto& value = args[++i];
        double number = 0;

        if (arg == "--model")
        {
            // The model name is matched without regard to case, so "Lite" is accepted; the words
            // for --timing and --format must be in lower case.
            const auto name = juce::String (value).toLowerCase();
            if (name != "full" && name != "lite")
            {
                error = "--model must be full or lite";
                return false;
            }
            options.model = name == "lite" ? pse::QMModelKind::lite : pse::QMModelKind::full;
        }
        else if (arg == "--amount")
        {
            // As the window shows it, "80 %" or "80%", or the number alone.
            auto amount = juce::String (value).trim();
            if (amount.endsWithChar ('%'))
                amount = amount.dropLastCharacters (1);
            // For "80 %" the sign is gone by now and parseNumber trims the blank left behind.
            // Fractions are allowed: 62.5 passes, 120.5 does not.
            if (! parseNumber (amount.toStdString(), number) || number < 0 || number > 120)
            {
                error = "--amount must be a percentage from 0 to 120";
                return false;
            }
            options.amountPercent = (float) number;
        }
        else if (arg == "--container")
            options.containerFile = value;
        else if (arg == "--payload")
            options.payloadFile = value;
        else if (arg == "--timing")
        {
            if (value != "worker" && value != "inline")
            {
                error = "--timing must be worker or inline";
                return false;
            }
            options.workerTiming = value == "worker";
        }
        else if (arg == "--block")
        {
            // The shift binds tighter than the comparison, so the upper limit is 1048576.
            // Comparing with the floor refuses fractions: "2.5" fails, while "1e3" passes as 1000.
            // The range test also ensures that the conversion to int below cannot overflow.
            if (! parseNumber (value, number) || number < 1 || number > 1 << 20 || number != std::floor (number))
            {
                error = "--block must be a whole number of samples from 1 to 1048576";
                return false;
            }
            options.blockSize = (int) number;
        }
        else if (arg == "--bits")
        {
            if (value != "16" && value != "24" && value != "32")
            {
                error = "--bits must be 16, 24 or 32 (32-bit float, WAV only)";
                return false;
            }
            // Only three exact texts get this far, so stoi cannot throw. Whether the output format
            // takes this size is checked in createWriter, once the format is known.
            options.bits = std::stoi (value);
        }
        else if (arg == "--jobs")
        {
            if (! parseNumber (value, number) || number < 1 || number > 64 || number != std::floor (number))
            {
                error = "--jobs must be a whole number from 1 to 64";
                return false;
            }
            options.jobs = (int) number;
        }
        else if (arg == "--output-dir")
            options.outputDir = value;
        else if (arg == "--suffix")
        {
            // A separator would turn the added text into part of a path instead of a name. An
            // empty suffix could not be told from none at all, since the mode is chosen below by
            // whether the string is empty.
            if (value.empty() || value.find_first_of ("/\\") != std::string::npos)
            {
                error = "--suffix must be a non-empty text without / or \\";
                return false;
            }
            options.suffix = value;
        }
        else if (arg == "--format")
        {
            if (value != "wav" && value != "flac" && value != "aiff" && value != "ogg")
            {
                error = "--format must be wav, flac, aiff or ogg";
                return false;
            }
            options.outputFormat = value;
        }
        else if (arg == "--results")
            options.resultsFile = value;
        else if (arg == "--dump-results")
            options.dumpResults = value;
        else if (arg == "--dump-features")
            options.dumpFeatures = value;
        else if (arg == "--dump-snapshots")
            options.dumpSnapshots = value;
        else
        {
            // Reached only by a name that is in withValue but has no branch above.
            error = "unknown option " + arg;
            return false;
        }
    }

    // Returns before the file checks so that --help works without any files. inputs is not filled
    // in this case, so the caller has to look at these two flags first.
    if (options.showHelp || options.showVersion)
        return true;
    // Each of the two replaces the built-in model, so only one could take effect.
    if (! options.containerFile.empty() && ! options.payloadFile.empty())
    {
        error = "--container and --payload exclude each other";
        return false;
    }

    // Drops whatever the caller's Options held, so that the list describes this command line
    // alone.
    options.inputs.clear();
    if (options.outputDir.empty() && options.suffix.empty())
    {
        // Without -o or --suffix the second name is the output, so exactly two are needed. Three
        // names suggest a forgotten -o or --suffix, and the message says so.
        if (positional.size() != 2)
        {
            error = positional.size() > 2 ? "several inputs need -o DIR or --suffix TEXT" : "expected an input and an output file";
            return false;
        }
        options.input = positional[0];
        options.output = positional[1];
        // The single input is listed here too, so code that goes through inputs also covers the
        // pair form.
        options.inputs = { positional[0] };
        return true;
    }

    if (! options.outputDir.empty() && ! options.suffix.empty())
    {
        error = "-o and --suffix exclude each other";
        return false;
    }
    // In this mode every name is an input, so "a.wav b.wav --suffix -clean" means two inputs, and
    // one name is enough.
    if (positional.empty())
    {
        error = "expected at least one input file";
        return false;
    }
    // Outputs are named after their inputs here, and standard input has no name to build on. A "-"
    // given after "--" is refused as well, since only the text is compared.
    for (const auto& p : positional)
        if (p == "-")
        {
            error = "standard input is read only as IN of \"IN OUT\"";
            return false;
        }
    const bool dumps = ! (options.dumpResults.empty() && options.dumpFeatures.empty() && options.dumpSnapshots.empty());
    // Each dump option holds a single path, which several inputs would have to share. The pair
    // form returned earlier and has one input by its nature.
    if (dumps && positional.size() > 1)
    {
        error = "the --dump options take one input";
        return false;
    }
    // input and output are not set in this mode; they have to be filled for each file before it is
    // rendered.
    options.inputs = positional;
    return true;
}
} // namespace qm::render
