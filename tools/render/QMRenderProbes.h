#pragma once

#include "QMRenderOptions.h"
#include "QMRenderOutput.h"

#include "QMDereverbEngine.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

// The development probes: dumps of what the engine analyses and applies, and stored results played in
// place of the network's.

namespace qm::render
{
/** Writes every hop's features, results or snapshot gains of one engine as float32, hop after hop. */
class Dumps : public pse::QMAnalysisObserver
{
public:
    Dumps (const Options& options, pse::QMDereverbEngine& engineToWatch) : engine (engineToWatch), gains ((size_t) engineToWatch.getNumMaskBands())
    {
        open (options.dumpFeatures, features);
        open (options.dumpResults, results);
        open (options.dumpSnapshots, snapshots);
    }

    bool openedOk() const { return ok; }
    const std::string& getError() const { return error; } // why opening or committing failed

    void frameAnalysed (const float* f, int numFeatures, const float* r, int numResults) override
    {
        write (features, f, numFeatures);
        write (results, r, numResults);
    }

    void resultApplied() override
    {
        if (snapshots.file == nullptr)
            return;
        engine.readMaskSnapshot (gains.data());
        write (snapshots, gains.data(), (int) gains.size());
    }

    bool commit()
    {
        for (auto* d : { &features, &results, &snapshots })
        {
            if (d->file == nullptr)
                continue;
            d->stream.reset();
            if (! d->file->commit())
            {
                error = d->file->getError();
                return false;
            }
        }
        return true;
    }

private:
    struct Dump
    {
        std::unique_ptr<platform::PendingFile> file;
        std::unique_ptr<CommittedFileStream> stream;
    };

    void open (const std::string& path, Dump& dump)
    {
        if (path.empty())
            return;
        dump.file = std::make_unique<platform::PendingFile> (path);
        if (! dump.file->isOpen())
        {
            if (ok)
                error = dump.file->getError();
            ok = false;
            return;
        }
        dump.stream = std::make_unique<CommittedFileStream> (*dump.file);
    }

    static void write (Dump& dump, const float* values, int n)
    {
        if (dump.stream == nullptr)
            return;
        for (int i = 0; i < n; ++i)
            dump.stream->writeFloat (values[i]); // little-endian
    }

    pse::QMDereverbEngine& engine;
    std::vector<float> gains; // one snapshot: a gain per mask band, as many as the engine has
    Dump features, results, snapshots;
    bool ok = true;
    std::string error;
};

/** Answers each analysed frame with the next stored result vector instead of the network's, so that
    chosen results can be heard through the engine's framing, timing and filters. Frames past the
    end of the sequence get the neutral result. Called on the thread that analyses (here the caller's). */
class StoredResults : public pse::QMFrameAnalyser
{
public:
    StoredResults (std::shared_ptr<const std::vector<float>> valuesToUse, int resultSizeToUse)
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
        if ((next + 1) * (size_t) resultSize <= values->size())
            std::copy_n (values->data() + next * (size_t) resultSize, resultSize, result);
        ++next;
    }

private:
    std::shared_ptr<const std::vector<float>> values; // shared by the engines of every channel
    int resultSize;
    size_t next = 0;
    int neutral = 0;
};
} // namespace qm::render
