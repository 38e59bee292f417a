#include "QMRender.h"

#include "QMChannelChain.h"
#include "QMEngineFactory.h"
#include "QMRenderFormats.h"
#include "QMRenderInput.h"
#include "QMRenderLimits.h"
#include "QMRenderOutput.h"
#include "QMRenderPaths.h"
#include "QMRenderProbes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

namespace qm::render
{
namespace
{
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

int renderFile (const Options& options, std::string& summary, std::string& error)
{
    const bool toStdout = options.output == "-";
    const auto outputName = toStdout ? std::string ("standard output") : displayName (options.output);

    // The output's format first, so that a name it cannot be written under costs no rendering.
    std::unique_ptr<juce::AudioFormat> format;
    if (toStdout)
        format = std::make_unique<juce::WavAudioFormat>();
    else
        format = createFormatForOutput ("x" + extensionOf (options.output));
    if (format == nullptr)
    {
        error = "cannot write " + outputName + ": the extension names no format this build writes (" + writableFormatList() + ")";
        return cannotWrite;
    }
    if (! checkWrites ({ options.input }, writesOf (options, { options.output }), error))
        return cannotWrite;

    const auto start = std::chrono::steady_clock::now(); // the whole file: reading, conversions, engine and writing
    Source source;
    if (const int code = openInput (options, source, error); code != success)
        return code;
    const auto numChannels = source.numChannels;
    auto length = (size_t) source.length; // shorter when the input turns out to hold less
    const auto rate = source.rate;

    juce::MemoryBlock modelFile;
    const auto& modelPath = options.payloadFile.empty() ? options.containerFile : options.payloadFile;
    if (std::string why; ! modelPath.empty() && ! readWholeFile (modelPath, maxModelFileBytes, modelFile, why))
    {
        error = "cannot read model file " + displayName (modelPath) + ": " + why;
        return modelRejected;
    }
    if (modelPath.empty() && pse::getEmbeddedContainer (options.model).size == 0)
    {
        error = "this build has no built-in model; give one with --container or --payload";
        return modelRejected;
    }

    // Stored results replace the network: float32 vectors of the model's result size, one per frame.
    std::shared_ptr<const std::vector<float>> storedValues;
    const int resultSize = pse::getResultSize (options.model);
    if (! options.resultsFile.empty())
    {
        juce::MemoryBlock stored;
        const auto bytesPerResult = (size_t) resultSize * sizeof (float);
        // A result per hop of the input, at most: hops are far longer than 64 samples at any rate the
        // engine runs at (at most 96 kHz, the input converted to it).
        const auto samplesAtEngineRate = (juce::int64) std::ceil ((double) length * std::max (1.0, 96000.0 / rate));
        const auto maxResultBytes = (samplesAtEngineRate / 64 + 64) * (juce::int64) bytesPerResult;
        std::string why;
        if (! readWholeFile (options.resultsFile, maxResultBytes, stored, why) || stored.getSize() % bytesPerResult != 0)
        {
            error = "cannot read " + options.resultsFile + " as float32 results of " + std::to_string (resultSize) + " values"
                    + (why.empty() ? std::string() : ": " + why);
            return badInputFile;
        }
        auto values = std::make_shared<std::vector<float>> (stored.getSize() / sizeof (float));
        juce::MemoryInputStream in (stored, false);
        for (auto& v : *values)
            v = in.readFloat(); // little-endian
        storedValues = std::move (values);
    }
    // Lite's prepare analyses one silent warm-up frame: it gets the neutral result, so that the stored
    // sequence starts with the first frame of audio and the filters start from rest.
    const int warmUpFrames = pse::getFramesAnalysedByPrepare (options.model);

    // An engine per channel, each exactly as an instance of the application builds it, but analysing on
    // this thread so that the result does not depend on scheduling. The channels run side by side, so the
    // file is decoded once, a piece at a time; a file has at most maxChannels of them.
    std::vector<std::unique_ptr<ChannelChain>> chains;
    double engineRate = rate;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto engine = pse::createEngine (options.model);
        engine->useWorkerThread = false;
        if (! loadModel (options, modelFile, *engine))
        {
            error = std::string ("the ") + pse::getModelName (options.model) + " model was rejected";
            return modelRejected;
        }
        std::unique_ptr<StoredResults> storedResults;
        if (storedValues != nullptr)
        {
            storedResults = std::make_unique<StoredResults> (storedValues, resultSize);
            storedResults->restart (warmUpFrames);
            engine->setFrameAnalyser (storedResults.get());
        }

        // A rate the model does not run at is converted to the nearest one it does, and back.
        if (ch == 0 && ! engine->supportsSampleRate (rate) && options.resample && canResample())
            engineRate = nearestRate (engine->getSupportedRates(), rate);
        if (! engine->prepare (engineRate, options.blockSize))
        {
            juce::StringArray list;
            for (auto r : engine->getSupportedRates())
                list.add (juce::String (r));
            error = "sample rate " + rateText (rate) + " Hz is not supported by this model (supported: " + list.joinIntoString (", ").toStdString() + " Hz)"
                    + (canResample() ? "; without --no-resample it is converted" : "; this build cannot convert rates");
            return rateNotSupported;
        }
        engine->amount = options.amountPercent / 100.0f;
        engine->setInlineTiming (options.workerTiming ? pse::QMInlineTiming::nextBoundary : pse::QMInlineTiming::sameBoundary);
        chains.push_back (std::make_unique<ChannelChain> (std::move (engine), std::move (storedResults), options.blockSize, length, rate, engineRate));
        if (! chains.back()->isReady())
        {
            error = "cannot convert " + rateText (rate) + " Hz to " + rateText (engineRate) + " Hz";
            return rateNotSupported;
        }
    }
    const bool resampled = engineRate != rate;

    Dumps dumps (options, chains[0]->getEngine()); // channel 0
    if (! dumps.openedOk())
    {
        error = dumps.getError();
        return cannotWrite;
    }

    // A file is written to a hidden temporary file beside the target and moved into place only when every
    // byte of it is on the disk; standard output gets its header, worked out for the whole output, before
    // the first samples.
    std::unique_ptr<platform::PendingFile> pending;
    std::unique_ptr<juce::OutputStream> stream;
    bool pipeHeaderMatches = true;
    if (toStdout)
    {
        auto header = wavHeaderFor (*format, rate, numChannels, options.bits, (juce::int64) length, error);
        if (header.isEmpty())
            return cannotWrite;
        stream = std::make_unique<StandardOutputStream> (std::move (header), pipeHeaderMatches);
    }
    else
    {
        pending = std::make_unique<platform::PendingFile> (options.output);
        if (! pending->isOpen())
        {
            error = pending->getError();
            return cannotWrite;
        }
        pending->failWritesAfter (options.failOutputWritesAfter);
        stream = std::make_unique<CommittedFileStream> (*pending);
    }
    auto writer = createWriter (*format, stream.get(), rate, numChannels, options.bits, error);
    if (writer == nullptr)
        return cannotWrite;
    stream.release(); // the writer owns it now
    chains[0]->getEngine().setAnalysisObserver (&dumps);

    // Decoded, processed and written a piece at a time, so that memory does not grow with the file. The
    // output goes out in pieces of readBlock frames from its start whatever the conversions hold back.
    // Peaks above full scale: integer and Vorbis output is limited to it (never wrapped); float WAV keeps them.
    const bool floatOutput = format->getFormatName().containsIgnoreCase ("wav") && (options.bits == 0 || options.bits == 32);
    float peak = 0.0f;
    juce::int64 clipped = 0;
    const double audioSeconds = (double) length / rate;
    juce::AudioBuffer<float> block (numChannels, readBlock);
    std::vector<const float*> pointers ((size_t) numChannels);
    size_t readSoFar = 0, writtenSoFar = 0;
    const auto writeReady = [&] (bool inputEnded)
    {
        for (;;)
        {
            auto n = std::min ((size_t) readBlock, length - writtenSoFar);
            if (inputEnded)
                for (auto& chain : chains)
                    chain->padTo (n);
            for (auto& chain : chains)
                n = std::min (n, chain->available());
            if (n == 0 || (n < (size_t) readBlock && writtenSoFar + n < length))
                return true;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto* samples = chains[(size_t) ch]->output();
                for (size_t i = 0; i < n; ++i)
                {
                    const float a = std::abs (samples[i]);
                    peak = std::max (peak, a);
                    if (a > 1.0f)
                    {
                        ++clipped;
                        if (! floatOutput)
                            samples[i] = samples[i] > 0 ? 1.0f : -1.0f;
                    }
                }
                pointers[(size_t) ch] = samples;
            }
            if (! writer->writeFromFloatArrays (pointers.data(), numChannels, (int) n))
                return false;
            for (auto& chain : chains)
                chain->take (n);
            writtenSoFar += n;
        }
    };

    // A file cut while it is read (by another program), or a compressed file whose decoder fails before the
    // length it claimed, ends where its audio ends: what was read is rendered and the input is damaged.
    std::string damage;
    const auto endInputAt = [&] (size_t frames, const std::string& why)
    {
        damage = why;
        length = frames;
        for (auto& chain : chains)
        {
            chain->endAt (frames);
            chain->push (nullptr, 0, true);
        }
    };
    bool wroteAll = true;
    while (wroteAll && readSoFar < length)
    {
        auto n = (int) std::min ((size_t) readBlock, length - readSoFar);
        bool readAll = source.reader->read (&block, 0, n, (juce::int64) readSoFar, true, true);
        if (! readAll && ! source.compressed)
        {
            error = "cannot read the samples of " + (options.input == "-" ? std::string ("standard input") : displayName (options.input));
            return badInputFile;
        }
        if (! readAll)
        {
            // The frames of this block that do decode, a few at a time.
            constexpr int step = 576;
            int good = 0;
            while (good < n && source.reader->read (&block, good, std::min (step, n - good), (juce::int64) readSoFar + good, true, true))
                good += std::min (step, n - good);
            n = good;
        }
        const bool cut = source.hasShrunk();
        if (! cut)
        {
            readSoFar += (size_t) n;
            for (int ch = 0; ch < numChannels; ++ch)
                chains[(size_t) ch]->push (block.getReadPointer (ch), (size_t) n, readAll && readSoFar >= length);
        }
        if (cut)
            endInputAt (readSoFar, "it was cut to " + std::to_string (source.file->getCurrentSize()) + " bytes while it was read; rendered the " + std::to_string (readSoFar) + " frames read before");
        else if (! readAll)
            endInputAt (readSoFar, "its audio ends after " + std::to_string (readSoFar) + " frames (" + std::to_string (source.length) + " claimed); rendered those");
        wroteAll = writeReady (false);
        if (options.progress != nullptr)
            options.progress (audioSeconds * (double) readSoFar / (double) std::max ((size_t) 1, length), audioSeconds);
    }
    if (wroteAll)
    {
        if (length == 0 && damage.empty())
            for (auto& chain : chains)
                chain->push (nullptr, 0, true); // flushes the conversions
        wroteAll = writeReady (true);
    }
    chains[0]->getEngine().setAnalysisObserver (nullptr);
    writer.reset(); // finishes the header
    if (pending != nullptr && pending->hasFailed())
    {
        error = pending->getError();
        return cannotWrite;
    }
    if (! wroteAll || ! pipeHeaderMatches)
    {
        error = "cannot write " + outputName;
        return cannotWrite;
    }
    if (options.progress != nullptr)
        options.progress (audioSeconds, audioSeconds);

    if (toStdout)
    {
        std::cout.flush();
        if (! std::cout)
        {
            error = "cannot write standard output";
            return cannotWrite;
        }
    }
    if (! dumps.commit())
    {
        error = dumps.getError();
        return cannotWrite;
    }
    if (pending != nullptr && ! pending->commit())
    {
        error = pending->getError();
        return cannotWrite;
    }

    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    // No %s here: JUCE formats with the wide printf on Windows, where %s takes a wide string.
    summary = juce::String::formatted ("%.2f s of audio at ", audioSeconds).toStdString() + rateText (rate) + " Hz";
    if (resampled)
        summary += " (rendered at " + rateText (engineRate) + " Hz)";
    summary += std::string (", model ") + pse::getModelName (options.model)
               + juce::String::formatted (": processed in %.3f s (%.1f x real time), peak %.1f dBFS",
                                          seconds,
                                          seconds > 0 ? audioSeconds / seconds : 0.0,
                                          peak > 0 ? 20.0 * std::log10 (peak) : -200.0)
                     .toStdString();
    if (clipped > 0)
        summary += ", clipped " + std::to_string (clipped) + " samples" + (floatOutput ? " (kept above full scale in float)" : " (limited to full scale)");
    else
        summary += ", no clipping";

    if (! damage.empty())
    {
        error = "damaged input " + (options.input == "-" ? std::string ("on standard input") : displayName (options.input)) + ": " + damage;
        return damagedInput;
    }
    if (source.declaredFrames >= 0)
    {
        error = "damaged input " + (options.input == "-" ? std::string ("on standard input") : displayName (options.input))
                + ": the header promises " + std::to_string (source.declaredFrames) + " frames, the file holds " + std::to_string (length)
                + "; rendered those";
        return damagedInput;
    }
    return success;
}
} // namespace qm::render
