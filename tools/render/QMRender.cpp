#include "QMRender.h"

#include "QMEngineFactory.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace qm::render
{
namespace
{
    constexpr int maxChannels = 64;

    /** The most channels that any "fmt " chunk of a RIFF or RF64 file declares; 0 if it has none. JUCE's
        WAV reader builds a channel layout from that count while it opens the file, and for a few hundred
        channels it forms channel types that do not exist, so such files are refused before JUCE reads
        them. The chunks are walked as JUCE's reader walks them (each padded to an even length). */
    int declaredChannels (const juce::File& file)
    {
        juce::FileInputStream in (file);
        char id[4] = {};
        if (! in.openedOk() || in.read (id, 4) != 4 || (std::memcmp (id, "RIFF", 4) != 0 && std::memcmp (id, "RF64", 4) != 0))
            return 0;
        in.skipNextBytes (8); // the RIFF size and "WAVE"

        int most = 0;
        while (! in.isExhausted())
        {
            char chunk[4] = {};
            if (in.read (chunk, 4) != 4)
                break;
            const auto length = (juce::int64) (juce::uint32) in.readInt();
            const auto start = in.getPosition();
            if (std::memcmp (chunk, "fmt ", 4) == 0 && length >= 4)
            {
                in.readShort(); // the format tag
                most = std::max (most, (int) (juce::uint16) in.readShort());
            }
            if (! in.setPosition (start + length + (length & 1)))
                break;
        }
        return most;
    }

    bool parseNumber (const std::string& text, double& value)
    {
        const auto s = juce::String (text).trim();
        if (s.isEmpty() || ! s.containsOnly ("0123456789.-+eE"))
            return false;
        value = s.getDoubleValue();
        return std::isfinite (value);
    }

    /** Writes every hop's features, results or snapshot gains of one engine as float32, hop after hop. */
    class Dumps : public pse::QMAnalysisObserver
    {
    public:
        Dumps (const Options& options, pse::QMDereverbEngine& engineToWatch) : engine (engineToWatch)
        {
            open (options.dumpFeatures, features);
            open (options.dumpResults, results);
            open (options.dumpSnapshots, snapshots);
        }

        bool openedOk() const { return ok; }

        void frameAnalysed (const float* f, int numFeatures, const float* r, int numResults) override
        {
            write (features, f, numFeatures);
            write (results, r, numResults);
        }

        void resultApplied() override
        {
            if (snapshots.file == nullptr)
                return;
            float gains[128];
            engine.readMaskSnapshot (gains);
            write (snapshots, gains, engine.getNumMaskBands());
        }

        bool commit()
        {
            for (auto* d : { &features, &results, &snapshots })
            {
                if (d->file == nullptr)
                    continue;
                d->stream.reset();
                if (! d->file->overwriteTargetFileWithTemporary())
                    return false;
            }
            return true;
        }

    private:
        struct Dump
        {
            std::unique_ptr<juce::TemporaryFile> file;
            std::unique_ptr<juce::FileOutputStream> stream;
        };

        void open (const std::string& path, Dump& dump)
        {
            if (path.empty())
                return;
            dump.file = std::make_unique<juce::TemporaryFile> (juce::File::getCurrentWorkingDirectory().getChildFile (path));
            dump.stream = dump.file->getFile().createOutputStream();
            ok = ok && dump.stream != nullptr;
        }

        static void write (Dump& dump, const float* values, int n)
        {
            if (dump.stream == nullptr)
                return;
            for (int i = 0; i < n; ++i)
                dump.stream->writeFloat (values[i]); // little-endian
        }

        pse::QMDereverbEngine& engine;
        Dump features, results, snapshots;
        bool ok = true;
    };

    /** Answers each analysed frame with the next stored result vector instead of the network's, so that
        chosen results can be heard through the engine's framing, timing and filters. Frames past the
        end of the sequence get the neutral result. Called on the thread that analyses (here the caller's). */
    class StoredResults : public pse::QMFrameAnalyser
    {
    public:
        StoredResults (std::vector<float> valuesToUse, int resultSizeToUse)
            : values (std::move (valuesToUse)), resultSize (resultSizeToUse) {}

        /** Starts the sequence again; the next neutralCalls frames (a warm-up) get the neutral result. */
        void restart (int neutralCalls)
        {
            next = 0;
            neutral = neutralCalls;
        }

        void analyse (const float*, int, float* result) override
        {
            std::fill (result, result + resultSize, 0.0f);
            if (neutral > 0)
            {
                --neutral;
                return;
            }
            if ((next + 1) * (size_t) resultSize <= values.size())
                std::copy_n (values.data() + next * (size_t) resultSize, resultSize, result);
            ++next;
        }

    private:
        std::vector<float> values;
        int resultSize;
        size_t next = 0;
        int neutral = 0;
    };

    /** Loads the chosen model into a new engine as the application does; false if it is refused. */
    bool loadModel (const Options& options, const juce::MemoryBlock& modelFile, pse::QMDereverbEngine& engine)
    {
        if (! options.payloadFile.empty())
        {
            const bool ok = engine.loadModel (modelFile.getData(), modelFile.getSize());
            engine.reset();
            return ok;
        }
        if (! options.containerFile.empty())
            return pse::loadEngineModelFromContainer (modelFile.getData(), modelFile.getSize(), engine);
        return pse::loadEngineModel (options.model, engine);
    }
} // namespace

std::string usage()
{
    return "usage: quillmar-render [--model full|lite] [--amount PERCENT] [--container FILE | --payload FILE]\n"
           "                       [--timing worker|inline] [--block N] [--bits 16|24]\n"
           "                       [--results FILE] [--dump-results FILE] [--dump-features FILE] [--dump-snapshots FILE] IN.wav OUT.wav";
}

bool parseArguments (const std::vector<std::string>& args, Options& options, std::string& error)
{
    std::vector<std::string> positional;

    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const bool isOption = arg.size() > 2 && arg.rfind ("--", 0) == 0;
        if (! isOption)
        {
            positional.push_back (arg);
            continue;
        }

        if (i + 1 >= args.size())
        {
            error = "option " + arg + " needs a value";
            return false;
        }
        const auto& value = args[++i];
        double number = 0;

        if (arg == "--model")
        {
            if (value != "full" && value != "lite")
            {
                error = "--model must be full or lite";
                return false;
            }
            options.model = value == "lite" ? pse::liteModel : pse::fullModel;
        }
        else if (arg == "--amount")
        {
            if (! parseNumber (value, number) || number < 0 || number > 120)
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
            if (! parseNumber (value, number) || number < 1 || number > 1 << 20 || number != std::floor (number))
            {
                error = "--block must be a whole number of samples from 1 to 1048576";
                return false;
            }
            options.blockSize = (int) number;
        }
        else if (arg == "--bits")
        {
            if (value != "16" && value != "24")
            {
                error = "--bits must be 16 or 24 (the default is 32-bit float)";
                return false;
            }
            options.bits = std::stoi (value);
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
            error = "unknown option " + arg;
            return false;
        }
    }

    if (! options.containerFile.empty() && ! options.payloadFile.empty())
    {
        error = "--container and --payload exclude each other";
        return false;
    }
    if (positional.size() != 2)
    {
        error = "expected an input and an output file";
        return false;
    }
    options.input = positional[0];
    options.output = positional[1];
    return true;
}

int renderFile (const Options& options, std::string& summary, std::string& error)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto inputFile = cwd.getChildFile (options.input);
    const auto outputFile = cwd.getChildFile (options.output);

    // One engine renders every channel in turn; beyond this many the file is taken for damaged (JUCE's
    // WAV reader and writer cannot describe layouts of a few hundred channels).
    const auto tooManyChannels = [&]
    {
        error = "input file " + inputFile.getFullPathName().toStdString() + " has more than " + std::to_string (maxChannels) + " channels";
        return badInputFile;
    };
    if (declaredChannels (inputFile) > maxChannels)
        return tooManyChannels();

    // The input, whole, as float.
    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (inputFile));
    if (reader == nullptr)
    {
        error = "cannot read " + inputFile.getFullPathName().toStdString() + " as a WAV file";
        return badInputFile;
    }
    const auto numChannels = (int) reader->numChannels;
    auto length = reader->lengthInSamples;
    const auto rate = reader->sampleRate;
    // The header's length is only a claim: a file cut short (or made up) may announce far more frames than
    // it holds. Read no more than its bytes can hold, so that the buffer never exceeds the file.
    if (const auto frameBytes = (juce::int64) numChannels * (juce::int64) reader->bitsPerSample / 8; frameBytes > 0)
        length = std::min (length, inputFile.getSize() / frameBytes);
    if (numChannels > maxChannels)
        return tooManyChannels();
    if (numChannels < 1 || length < 0 || length > (juce::int64) std::numeric_limits<int>::max() || ! (rate > 0))
    {
        error = "malformed input file " + inputFile.getFullPathName().toStdString();
        return badInputFile;
    }
    juce::AudioBuffer<float> audio (numChannels, (int) length);
    if (! reader->read (&audio, 0, (int) length, 0, true, true))
    {
        error = "cannot read the samples of " + inputFile.getFullPathName().toStdString();
        return badInputFile;
    }
    reader.reset();

    juce::MemoryBlock modelFile;
    const auto& modelPath = options.payloadFile.empty() ? options.containerFile : options.payloadFile;
    if (! modelPath.empty() && ! cwd.getChildFile (modelPath).loadFileAsData (modelFile))
    {
        error = "cannot read model file " + modelPath;
        return modelRejected;
    }
    if (modelPath.empty() && pse::getEmbeddedContainer (pse::modelKind (options.model)).size == 0)
    {
        error = "this build has no built-in model; give one with --container or --payload";
        return modelRejected;
    }

    // Stored results replace the network: float32 vectors of the model's result size, one per frame.
    std::unique_ptr<StoredResults> storedResults;
    if (! options.resultsFile.empty())
    {
        juce::MemoryBlock stored;
        const int resultSize = options.model == pse::liteModel ? 25 : 128;
        const auto bytesPerResult = (size_t) resultSize * sizeof (float);
        if (! cwd.getChildFile (options.resultsFile).loadFileAsData (stored) || stored.getSize() % bytesPerResult != 0)
        {
            error = "cannot read " + options.resultsFile + " as float32 results of " + std::to_string (resultSize) + " values";
            return badInputFile;
        }
        std::vector<float> values (stored.getSize() / sizeof (float));
        juce::MemoryInputStream in (stored, false);
        for (auto& v : values)
            v = in.readFloat(); // little-endian
        storedResults = std::make_unique<StoredResults> (std::move (values), resultSize);
    }
    // Lite's prepare analyses one silent warm-up frame: it gets the neutral result, so that the stored
    // sequence starts with the first frame of audio and the filters start from rest.
    const int warmUpFrames = options.model == pse::liteModel ? 1 : 0;

    // One engine, exactly as an instance of the application builds it, but analysing on this thread so that
    // the result does not depend on scheduling. Each channel gets it freshly prepared, which is the same as
    // an engine of its own, and a file of many channels never holds more than one engine.
    std::vector<std::unique_ptr<pse::QMDereverbEngine>> engines;
    {
        auto engine = pse::createEngine (options.model);
        engine->useWorkerThread = false;
        if (! loadModel (options, modelFile, *engine))
        {
            error = std::string ("the ") + (options.model == pse::liteModel ? "Lite" : "Full") + " model was rejected";
            return modelRejected;
        }
        if (storedResults != nullptr)
        {
            storedResults->restart (warmUpFrames);
            engine->setFrameAnalyser (storedResults.get());
        }
        if (! engine->prepare (rate, options.blockSize))
        {
            juce::StringArray list;
            for (auto r : engine->getSupportedRates())
                list.add (juce::String (r));
            error = "sample rate " + juce::String (rate).toStdString() + " Hz is not supported by this model (supported: "
                    + list.joinIntoString (", ").toStdString() + " Hz)";
            return rateNotSupported;
        }
        engine->amount = options.amountPercent / 100.0f;
        engine->setInlineTiming (options.workerTiming ? pse::QMInlineTiming::nextBoundary : pse::QMInlineTiming::sameBoundary);
        engines.push_back (std::move (engine));
    }

    Dumps dumps (options, *engines[0]);
    if (! dumps.openedOk())
    {
        error = "cannot write the dump files";
        return cannotWrite;
    }
    engines[0]->setAnalysisObserver (&dumps);

    const auto start = std::chrono::steady_clock::now();
    auto& engine = *engines[0];
    for (int ch = 0; ch < numChannels; ++ch)
    {
        if (ch > 0)
        {
            engine.setAnalysisObserver (nullptr); // dumps: channel 0
            if (storedResults != nullptr)
                storedResults->restart (warmUpFrames);
            engine.prepare (rate, options.blockSize);
        }
        auto* samples = audio.getWritePointer (ch);
        for (int pos = 0; pos < (int) length; pos += options.blockSize)
            engine.process (samples + pos, std::min (options.blockSize, (int) length - pos));
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    engines[0]->setAnalysisObserver (nullptr);

    // Written to a temporary file beside the target and moved into place only when complete.
    juce::TemporaryFile temp (outputFile);
    {
        auto stream = temp.getFile().createOutputStream();
        if (stream == nullptr)
        {
            error = "cannot write " + outputFile.getFullPathName().toStdString();
            return cannotWrite;
        }
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned) numChannels, options.bits, {}, 0));
        if (writer == nullptr)
        {
            error = "cannot write a WAV file at this rate and size";
            return cannotWrite;
        }
        stream.release(); // the writer owns it now
        if (! writer->writeFromAudioSampleBuffer (audio, 0, (int) length))
        {
            error = "cannot write " + outputFile.getFullPathName().toStdString();
            return cannotWrite;
        }
    }
    if (! temp.overwriteTargetFileWithTemporary() || ! dumps.commit())
    {
        error = "cannot write " + outputFile.getFullPathName().toStdString();
        return cannotWrite;
    }

    const double audioSeconds = (double) length / rate;
    summary = juce::String::formatted ("%.2f s of audio at %d Hz, model %s: processed in %.3f s (%.1f x real time)",
                                       audioSeconds,
                                       (int) std::lround (rate),
                                       options.model == pse::liteModel ? "Lite" : "Full",
                                       seconds,
                                       seconds > 0 ? audioSeconds / seconds : 0.0)
                  .toStdString();
    return success;
}
} // namespace qm::render
