#include "QMRender.h"

#include "QMEngineFactory.h"
#include "QMRenderFormats.h"
#include "QMResampler.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace qm::render
{
namespace
{
    constexpr int maxChannels = 64;
    constexpr int readBlock = 1 << 16; // frames decoded per call
    constexpr size_t piece = 16384; // samples of a channel converted and processed at a time

    /** A compressed file cannot tell how many frames it really holds until it has been decoded, and
        its decoder answers with silence past the end; a length claimed beyond this many frames per byte
        of the file (more than FLAC's most compact silence) is not believed. */
    constexpr juce::int64 maxFramesPerCompressedByte = 8192;

    /** A stream that reads as a short header of its own followed by a range of another stream: a WAV
        file as it should have been written, built around the samples of a damaged one without copying
        them. */
    class SplicedStream : public juce::InputStream
    {
    public:
        SplicedStream (juce::MemoryBlock headerToUse, std::unique_ptr<juce::InputStream> sourceToUse, juce::int64 start, juce::int64 length)
            : header (std::move (headerToUse)), source (std::move (sourceToUse)), sourceStart (start), sourceLength (length) {}

        juce::int64 getTotalLength() override { return (juce::int64) header.getSize() + sourceLength; }
        bool isExhausted() override { return position >= getTotalLength(); }
        juce::int64 getPosition() override { return position; }

        bool setPosition (juce::int64 newPosition) override
        {
            position = juce::jlimit ((juce::int64) 0, getTotalLength(), newPosition);
            return true;
        }

        int read (void* dest, int maxBytes) override
        {
            auto* out = static_cast<char*> (dest);
            int done = 0;
            const auto headerSize = (juce::int64) header.getSize();
            if (position < headerSize && maxBytes > 0)
            {
                const auto n = (int) std::min ((juce::int64) maxBytes, headerSize - position);
                std::memcpy (out, static_cast<const char*> (header.getData()) + position, (size_t) n);
                position += n;
                done += n;
            }
            if (done < maxBytes && position < getTotalLength())
            {
                const auto n = (int) std::min ((juce::int64) (maxBytes - done), getTotalLength() - position);
                if (! source->setPosition (sourceStart + position - headerSize))
                    return done;
                const int got = source->read (out + done, n);
                if (got > 0)
                {
                    position += got;
                    done += got;
                }
            }
            return done;
        }

    private:
        juce::MemoryBlock header;
        std::unique_ptr<juce::InputStream> source;
        juce::int64 sourceStart, sourceLength, position = 0;
    };

    /** What the walk over a file's chunks found. */
    struct Layout
    {
        std::unique_ptr<juce::InputStream> stream; // what the reader should read (the file, or a repaired copy of its header around its samples)
        juce::int64 declaredFrames = -1; // the frames the header promised; -1 when it does not say
        juce::int64 framesHeld = -1; // the whole frames the file holds; -1 when only decoding can tell
        std::string problem; // why the file cannot be read at all
    };

    juce::uint32 le32 (const juce::uint8* p) { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24); }
    juce::uint16 le16 (const juce::uint8* p) { return (juce::uint16) (p[0] | (p[1] << 8)); }
    juce::uint32 be32 (const juce::uint8* p) { return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | (juce::uint32) p[3]; }
    juce::uint16 be16 (const juce::uint8* p) { return (juce::uint16) ((p[0] << 8) | p[1]); }

    /** A RIFF or RF64 WAV file rebuilt as JUCE's reader expects one: the format chunk, then one data
        chunk that holds exactly the whole frames the file has. The data chunk may come before the format
        chunk; a data length of zero or 0xFFFFFFFF (what programs writing to a pipe leave) means "up to the
        end"; any other length is a claim, checked against the bytes there are. */
    Layout repairWav (std::unique_ptr<juce::InputStream> in)
    {
        Layout layout;
        const auto total = in->getTotalLength();
        juce::uint8 head[12];
        if (in->read (head, 12) != 12)
        {
            layout.problem = "too short to be a WAV file";
            return layout;
        }
        const bool rf64 = std::memcmp (head, "RF64", 4) == 0;
        juce::int64 ds64DataSize = -1;
        juce::MemoryBlock fmt;
        juce::int64 dataStart = -1, dataClaim = -1;

        while (in->getPosition() + 8 <= total)
        {
            juce::uint8 chunk[8];
            if (in->read (chunk, 8) != 8)
                break;
            const auto length = (juce::int64) le32 (chunk + 4);
            const auto start = in->getPosition();
            if (std::memcmp (chunk, "ds64", 4) == 0 && length >= 28)
            {
                juce::uint8 body[16];
                if (in->read (body, 16) == 16)
                    ds64DataSize = (juce::int64) (((juce::uint64) le32 (body + 12) << 32) | le32 (body + 8));
            }
            else if (std::memcmp (chunk, "fmt ", 4) == 0 && fmt.isEmpty() && length >= 16 && length <= 1024)
            {
                fmt.setSize ((size_t) length);
                if (in->read (fmt.getData(), (int) length) != (int) length)
                    fmt.reset();
            }
            else if (std::memcmp (chunk, "data", 4) == 0 && dataStart < 0)
            {
                dataStart = start;
                dataClaim = rf64 && length == 0xffffffff ? ds64DataSize : length;
                if (dataClaim == 0 || (! rf64 && length == 0xffffffff))
                    dataClaim = -1; // unknown: the samples run to the end of the file
                if (dataClaim < 0 || start + dataClaim >= total)
                    break; // nothing can follow the samples
            }
            const auto next = start + length + (length & 1);
            if (next > total || ! in->setPosition (next))
                break;
        }

        if (fmt.isEmpty() || dataStart < 0)
        {
            layout.problem = fmt.isEmpty() ? "it has no usable format chunk" : "it has no data chunk";
            return layout;
        }

        // The bytes per frame as JUCE's reader works them out, and the sample sizes it can read.
        const auto* f = static_cast<const juce::uint8*> (fmt.getData());
        const int channels = le16 (f + 2);
        const auto rate = le32 (f + 4);
        const auto bytesPerSecond = le32 (f + 8);
        int bits = le16 (f + 14);
        juce::int64 frameBytes = (juce::int64) channels * bits / 8;
        if (bits > 64 && rate != 0)
        {
            frameBytes = bytesPerSecond / rate;
            bits = channels > 0 ? (int) (8 * frameBytes / channels) : 0;
        }
        if (channels < 1 || channels > maxChannels)
        {
            layout.problem = channels < 1 ? "it declares no channels" : "it declares " + std::to_string (channels) + " channels (at most " + std::to_string (maxChannels) + " are rendered)";
            return layout;
        }
        if (rate == 0 || frameBytes <= 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64))
        {
            layout.problem = "its format chunk describes no readable samples (" + std::to_string (bits) + " bits per sample, " + std::to_string (rate) + " Hz)";
            return layout;
        }

        const auto bytesThere = total - dataStart;
        const auto bytesUsed = dataClaim < 0 ? bytesThere : std::min (dataClaim, bytesThere);
        layout.framesHeld = bytesUsed / frameBytes;
        layout.declaredFrames = dataClaim < 0 ? -1 : dataClaim / frameBytes;
        const auto dataBytes = layout.framesHeld * frameBytes;

        // The same file as it should have been: a RIFF header when the samples fit one, else RF64's.
        juce::MemoryOutputStream header;
        const auto fmtChunk = (juce::int64) fmt.getSize() + (fmt.getSize() & 1);
        const bool big = dataBytes > 0xfffffff0LL - 64 - fmtChunk;
        header.write (big ? "RF64" : "RIFF", 4);
        header.writeInt (big ? -1 : (int) (juce::uint32) (4 + 8 + fmtChunk + 8 + dataBytes));
        header.write ("WAVE", 4);
        if (big)
        {
            header.write ("ds64", 4);
            header.writeInt (28);
            header.writeInt64 (4 + 36 + 8 + fmtChunk + 8 + dataBytes);
            header.writeInt64 (dataBytes);
            header.writeInt64 (layout.framesHeld);
            header.writeInt (0);
        }
        header.write ("fmt ", 4);
        header.writeInt ((int) fmt.getSize());
        header.write (fmt.getData(), fmt.getSize());
        if (fmt.getSize() & 1)
            header.writeByte (0);
        header.write ("data", 4);
        header.writeInt (big ? -1 : (int) (juce::uint32) dataBytes);
        layout.stream = std::make_unique<SplicedStream> (header.getMemoryBlock(), std::move (in), dataStart, dataBytes);
        return layout;
    }

    /** An AIFF or AIFF-C file: its frames checked against its bytes ("SSND" data runs to the end of
        the file or of its chunk, whichever comes first). */
    Layout checkAiff (std::unique_ptr<juce::InputStream> in)
    {
        Layout layout;
        const auto total = in->getTotalLength();
        in->setPosition (12);
        juce::int64 frames = -1, frameBytes = 0, soundStart = -1, soundEnd = -1;
        while (in->getPosition() + 8 <= total)
        {
            juce::uint8 chunk[8];
            if (in->read (chunk, 8) != 8)
                break;
            const auto length = (juce::int64) be32 (chunk + 4);
            const auto start = in->getPosition();
            juce::uint8 body[8] = {};
            if (std::memcmp (chunk, "COMM", 4) == 0 && in->read (body, 8) == 8)
            {
                frames = be32 (body + 2);
                frameBytes = (juce::int64) be16 (body) * ((be16 (body + 6) + 7) / 8);
            }
            else if (std::memcmp (chunk, "SSND", 4) == 0 && in->read (body, 8) == 8)
            {
                soundStart = start + 8 + be32 (body);
                soundEnd = std::min (total, start + length);
            }
            const auto next = start + length + (length & 1);
            if (next > total || ! in->setPosition (next))
                break;
        }
        in->setPosition (0);
        layout.stream = std::move (in);
        if (frames >= 0 && frameBytes > 0)
        {
            layout.declaredFrames = frames;
            layout.framesHeld = soundStart < 0 ? 0 : std::min (frames, std::max ((juce::int64) 0, soundEnd - soundStart) / frameBytes);
        }
        return layout;
    }

    /** An input opened for reading: its reader, and how many frames of it are rendered. */
    struct Source
    {
        std::unique_ptr<juce::TemporaryFile> spool; // standard input, copied to disk so that it can be read like a file
        std::unique_ptr<juce::AudioFormatReader> reader;
        juce::int64 length = 0; // the frames rendered: what the file holds, never more than its header claims
        int numChannels = 0;
        double rate = 0;
        juce::int64 declaredFrames = -1; // what the header promised, when it promised more than the file holds
    };

    /** Copies standard input to a temporary file in pieces, so that a pipe costs disk rather than memory.
        False when the copy cannot be written. */
    bool spoolStandardInput (Source& source)
    {
        source.spool = std::make_unique<juce::TemporaryFile> (".input");
        auto out = source.spool->getFile().createOutputStream();
        if (out == nullptr)
            return false;
        std::vector<char> buffer (1 << 16);
        while (std::cin.read (buffer.data(), (std::streamsize) buffer.size()) || std::cin.gcount() > 0)
            if (! out->write (buffer.data(), (size_t) std::cin.gcount()))
                return false;
        out->flush();
        return out->getStatus().wasOk();
    }

    /** Opens the input (a file, or standard input for "-") and works out how much of it is read; no
        samples are decoded yet. Returns an exit code. */
    int openInput (const Options& options, Source& source, std::string& error)
    {
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        const bool fromStdin = options.input == "-";
        const auto name = fromStdin ? std::string ("standard input") : cwd.getChildFile (options.input).getFullPathName().toStdString();

        std::unique_ptr<juce::InputStream> in;
        if (fromStdin && ! spoolStandardInput (source))
        {
            error = "cannot read standard input: it cannot be copied to the temporary folder";
            return badInputFile;
        }
        {
            auto file = std::make_unique<juce::FileInputStream> (fromStdin ? source.spool->getFile() : cwd.getChildFile (options.input));
            if (! file->openedOk())
            {
                error = "cannot read " + name + ": it cannot be opened";
                return badInputFile;
            }
            in = std::move (file);
        }

        char magic[12] = {};
        in->read (magic, 12);
        in->setPosition (0);
        const bool isWav = std::memcmp (magic, "RIFF", 4) == 0 || std::memcmp (magic, "RF64", 4) == 0;
        const bool isAiff = std::memcmp (magic, "FORM", 4) == 0;
        const auto fileBytes = in->getTotalLength();

        const bool isFlac = std::memcmp (magic, "fLaC", 4) == 0;

        Layout layout;
        if (isWav)
            layout = repairWav (std::move (in));
        else if (isAiff)
            layout = checkAiff (std::move (in));
        else
        {
            if (isFlac)
            {
                layout.framesHeld = countFlacFrames (*in);
                in->setPosition (0);
            }
            layout.stream = std::move (in);
        }
        if (! layout.problem.empty())
        {
            error = "cannot read " + name + ": " + layout.problem;
            return badInputFile;
        }

        juce::AudioFormatManager formats;
        registerReadableFormats (formats);
        auto& reader = source.reader;
        if (isWav)
            reader.reset (juce::WavAudioFormat().createReaderFor (layout.stream.release(), true));
        else
            reader.reset (formats.createReaderFor (std::move (layout.stream)));
        if (reader == nullptr)
        {
            error = "cannot read " + name + " as an audio file (formats this build reads: " + readableFormatList() + ")";
            return badInputFile;
        }

        const auto numChannels = (int) reader->numChannels;
        const auto rate = reader->sampleRate;
        if (numChannels < 1 || numChannels > maxChannels || ! (rate >= 1000 && rate <= 1.0e6) || reader->lengthInSamples < 0)
        {
            error = "cannot read " + name + ": " + (numChannels > maxChannels ? "more than " + std::to_string (maxChannels) + " channels" : std::string ("malformed header"));
            return badInputFile;
        }

        // The header's length is only a claim: read no more than the file holds.
        if (isFlac && layout.framesHeld >= 0 && reader->getFormatName().containsIgnoreCase ("flac"))
        {
            // FLAC's count is 0 when the encoder did not know it (a stream): then what decodes is the length.
            if (reader->lengthInSamples > 0)
                layout.declaredFrames = reader->lengthInSamples;
            reader->lengthInSamples = layout.framesHeld;
        }
        auto length = reader->lengthInSamples;
        if (layout.framesHeld >= 0)
            length = std::min (length, layout.framesHeld);
        else
            length = std::min (length, std::max ((juce::int64) 1, fileBytes) * maxFramesPerCompressedByte);
        if (layout.declaredFrames > length)
            source.declaredFrames = layout.declaredFrames;
        else if (layout.declaredFrames < 0 && layout.framesHeld < 0 && reader->lengthInSamples > length)
            source.declaredFrames = reader->lengthInSamples;
        if (length > (juce::int64) std::numeric_limits<int>::max())
        {
            error = "cannot read " + name + ": longer than " + std::to_string (std::numeric_limits<int>::max()) + " frames";
            return badInputFile;
        }
        source.length = length;
        source.numChannels = numChannels;
        source.rate = rate;
        return success;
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
            float gains[pse::maxMaskBands];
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

    /** The supported rate nearest the file's (by ratio, so 16 kHz goes to 44.1 rather than 8 kHz). */
    int nearestRate (const std::vector<int>& rates, double rate)
    {
        int best = 0;
        for (auto r : rates)
            if (best == 0 || std::abs (std::log (r / rate)) < std::abs (std::log (best / rate)) - 1.0e-9)
                best = r;
        return best;
    }

    std::string rateText (double rate)
    {
        return juce::String (rate, rate == std::floor (rate) ? 0 : 2).toStdString();
    }

    /** The output as the format wants it: 16-, 24- or 32-bit (float for WAV); null with a message when
        this format cannot take it. */
    std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::AudioFormat& format, juce::OutputStream* stream, double rate, int numChannels, int bits, std::string& error)
    {
        const auto name = format.getFormatName();
        const bool isWav = name.containsIgnoreCase ("wav");
        const bool isOgg = name.containsIgnoreCase ("ogg");
        if (bits == 0)
            bits = isWav ? 32 : 24;
        if (isOgg)
            bits = format.getPossibleBitDepths().getFirst(); // Vorbis has no sample size: --bits does not apply
        if (! format.getPossibleBitDepths().contains (bits))
        {
            juce::StringArray sizes;
            for (auto b : format.getPossibleBitDepths())
                sizes.add (juce::String (b));
            error = "--bits " + std::to_string (bits) + " cannot be written as " + name.toStdString() + " (it takes " + sizes.joinIntoString (", ").toStdString() + ")";
            return nullptr;
        }
        // Vorbis at its fourth-best setting (about 256 kbit/s); the lossless formats take no quality.
        const int quality = isOgg ? std::max (0, format.getQualityOptions().size() - 3) : 0;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, (unsigned) numChannels, bits, {}, quality));
        if (writer == nullptr)
            error = "cannot write " + name.toStdString() + " at " + rateText (rate) + " Hz with " + std::to_string (numChannels) + " channels";
        return writer;
    }

    /** Samples in order, appended at the back and taken from the front; the taken ones are dropped in
        pieces, so that it holds about what is waiting and not what has passed. */
    class SampleQueue
    {
    public:
        size_t size() const noexcept { return samples.size() - front; }
        float* data() noexcept { return samples.data() + front; }

        void append (const float* x, size_t n) { samples.insert (samples.end(), x, x + n); }
        void appendSilence (size_t n) { samples.resize (samples.size() + n, 0.0f); }

        void drop (size_t n)
        {
            front += n;
            if (front >= samples.size() / 2)
            {
                samples.erase (samples.begin(), samples.begin() + (std::ptrdiff_t) front);
                front = 0;
            }
        }

    private:
        std::vector<float> samples;
        size_t front = 0;
    };

    /** One channel's way through its own engine: straight through at the file's rate, or converted to
        the engine's rate, processed and converted back. The file's samples go in as they are decoded
        and come out, processed, in order and never more than the file's length. The engine sees the
        same calls as when the whole channel is at hand (blocks of blockSize from the channel's start,
        conversions in pieces of the same size), so the output does not depend on how the file is read.
        The rendering thread calls everything. */
    class ChannelChain
    {
    public:
        ChannelChain (std::unique_ptr<pse::QMDereverbEngine> engineToUse, std::unique_ptr<StoredResults> storedToUse, int blockSizeToUse, size_t lengthToUse, double rate, double engineRate)
            : engine (std::move (engineToUse)), stored (std::move (storedToUse)), blockSize ((size_t) blockSizeToUse), length (lengthToUse)
        {
            if (engineRate != rate)
            {
                up = std::make_unique<Resampler> (rate, engineRate);
                down = std::make_unique<Resampler> (engineRate, rate);
                atEngineRate.resize ((size_t) std::ceil ((double) piece * engineRate / rate) + 64);
                back.resize (2 * piece + 64);
            }
        }

        /** False when the rate conversion could not be set up. */
        bool isReady() const { return up == nullptr || (up->isReady() && down->isReady()); }

        pse::QMDereverbEngine& getEngine() { return *engine; }

        /** Takes the next n samples of the channel (inputEnded once the last have been given) and
            processes what can be processed. */
        void push (const float* samples, size_t n, bool inputEnded)
        {
            if (up == nullptr)
            {
                waiting.append (samples, n);
                while (waiting.size() - ready >= blockSize || (inputEnded && waiting.size() > ready))
                {
                    const auto count = std::min (blockSize, waiting.size() - ready);
                    engine->process (waiting.data() + ready, (int) count);
                    ready += count;
                }
                return;
            }
            waiting.append (samples, n);
            while (! finished && (waiting.size() >= piece || inputEnded))
                convertPiece();
            if (finished)
                waiting.drop (waiting.size());
        }

        /** The processed samples that can be taken. */
        size_t available() const { return up == nullptr ? ready : done.size(); }
        float* output() { return up == nullptr ? waiting.data() : done.data(); }

        void take (size_t n)
        {
            if (up == nullptr)
            {
                waiting.drop (n);
                ready -= n;
            }
            else
                done.drop (n);
        }

        /** Silence after the converted output when the conversion gave fewer samples than the file's
            length (at most one, from rounding). */
        void padTo (size_t samplesStillOwed)
        {
            if (available() < samplesStillOwed)
                (up == nullptr ? waiting : done).appendSilence (samplesStillOwed - available());
            if (up == nullptr)
                ready = waiting.size();
        }

    private:
        /** One piece to the engine's rate, through the engine and back. Each conversion only answers for
            input it has taken; once the input has ended the filters are flushed. */
        void convertPiece()
        {
            const auto take = std::min (piece, waiting.size()); // 0 once the input has ended: flushes
            size_t consumed = 0;
            const auto made = up->process (waiting.data(), take, consumed, atEngineRate.data(), atEngineRate.size());
            waiting.drop (consumed);
            for (size_t pos = 0; pos < made; pos += blockSize)
                engine->process (atEngineRate.data() + pos, (int) std::min (blockSize, made - pos));

            // Back to the file's rate; once everything has passed the engine, the second filter is flushed.
            const bool flushing = take == 0 && made == 0;
            size_t fed = 0;
            bool moved = false;
            while (flushing || fed < made)
            {
                size_t taken = 0;
                const auto written = down->process (atEngineRate.data() + fed, flushing ? 0 : made - fed, taken, back.data(), back.size());
                fed += taken;
                const auto keep = std::min (written, length - out);
                done.append (back.data(), keep);
                out += keep;
                moved = moved || written > 0 || taken > 0;
                if (written == 0 && taken == 0)
                    break;
            }
            finished = out >= length || (flushing && ! moved);
        }

        std::unique_ptr<pse::QMDereverbEngine> engine;
        std::unique_ptr<StoredResults> stored; // the engine's frame analyser, when results are replayed
        const size_t blockSize, length;
        std::unique_ptr<Resampler> up, down;
        SampleQueue waiting; // at the file's rate: not yet processed (after the first `ready`, straight through) or not yet converted
        SampleQueue done; // converted back and processed
        size_t ready = 0; // straight through: the samples at the front of waiting that have been processed
        size_t out = 0; // converted: the samples given to done in all
        bool finished = false;
        std::vector<float> atEngineRate, back;
    };

    /** Standard output as a stream that a WAV writer can seek back in to finish its header: the header,
        worked out beforehand for the whole output, goes out first; what the writer writes over it, first
        and again at the end, is kept, and when the writer deletes the stream, headerMatches says whether
        the header it wrote last is the one that went out. The samples go out as they are written. */
    class StandardOutputStream : public juce::OutputStream
    {
    public:
        StandardOutputStream (juce::MemoryBlock finalHeader, bool& headerMatchesToSet)
            : header (std::move (finalHeader)), written (header.getSize()), headerMatches (headerMatchesToSet) {}

        ~StandardOutputStream() override { headerMatches = written == header; }

        juce::int64 getPosition() override { return position; }
        void flush() override { std::cout.flush(); }

        bool setPosition (juce::int64 newPosition) override
        {
            if (newPosition > (juce::int64) header.getSize() && newPosition != end)
                return false; // only the header can be written again
            position = newPosition;
            return true;
        }

        bool write (const void* data, size_t numBytes) override
        {
            auto* bytes = static_cast<const char*> (data);
            const auto headerSize = (juce::int64) header.getSize();
            if (position < headerSize)
            {
                const auto n = (size_t) std::min ((juce::int64) numBytes, headerSize - position);
                written.copyFrom (bytes, (int) position, n);
                position += (juce::int64) n;
                bytes += n;
                numBytes -= n;
                if (! sentHeader && position == headerSize)
                {
                    std::cout.write (static_cast<const char*> (header.getData()), (std::streamsize) header.getSize());
                    sentHeader = true;
                    end = std::max (end, headerSize);
                }
            }
            if (numBytes > 0)
            {
                if (position != end || ! sentHeader)
                    return false;
                std::cout.write (bytes, (std::streamsize) numBytes);
                position += (juce::int64) numBytes;
                end = position;
            }
            return (bool) std::cout;
        }

    private:
        juce::MemoryBlock header, written;
        bool& headerMatches;
        juce::int64 position = 0, end = 0;
        bool sentHeader = false;
    };

    /** A stream that keeps only where a writer has got to and the bytes of its header (the first
        headerSize bytes), so that a WAV header can be worked out for an output that is not written yet. */
    class HeaderProbe : public juce::OutputStream
    {
    public:
        explicit HeaderProbe (juce::MemoryBlock& headerToFill) : header (headerToFill) { header.setSize (headerSize, true); }

        juce::int64 getPosition() override { return position; }
        void flush() override {}

        bool setPosition (juce::int64 newPosition) override
        {
            position = newPosition;
            return true;
        }

        bool write (const void* data, size_t numBytes) override
        {
            if (position < headerSize)
                header.copyFrom (data, (int) position, (size_t) std::min ((juce::int64) numBytes, headerSize - position));
            position += (juce::int64) numBytes;
            return true;
        }

        static constexpr juce::int64 headerSize = 4096; // more than any WAV header without metadata

    private:
        juce::MemoryBlock& header;
        juce::int64 position = 0;
    };

    /** The header a WAV writer of this format ends with after `frames` frames: the writer run over a
        probe, with silence for the samples. Empty, with a message, when the writer cannot be made. */
    juce::MemoryBlock wavHeaderFor (juce::AudioFormat& format, double rate, int numChannels, int bits, juce::int64 frames, std::string& error)
    {
        juce::MemoryBlock header;
        auto* probe = new HeaderProbe (header);
        auto writer = createWriter (format, probe, rate, numChannels, bits, error);
        if (writer == nullptr)
        {
            delete probe;
            return {};
        }
        const auto headerEnd = probe->getPosition();
        std::vector<float> silence ((size_t) readBlock, 0.0f);
        std::vector<const float*> pointers ((size_t) numChannels, silence.data());
        for (juce::int64 pos = 0; pos < frames; pos += readBlock)
            writer->writeFromFloatArrays (pointers.data(), numChannels, (int) std::min ((juce::int64) readBlock, frames - pos));
        writer.reset(); // writes the final header
        header.setSize ((size_t) headerEnd);
        return header;
    }
} // namespace

std::string usage()
{
    return "Usage: quillmar-render [OPTION]... IN OUT\n"
           "  or:  quillmar-render [OPTION]... IN... -o DIR\n"
           "  or:  quillmar-render [OPTION]... IN... --suffix TEXT";
}

std::string helpText()
{
    return usage() + "\n"
                     "Removes room reverberation from speech recordings with the engine of the Quillmar application,\n"
                     "exactly as it runs live (the same models, filters and timing), as fast as the computer allows.\n"
                     "\n"
                     "IN and OUT are audio files; \"-\" stands for standard input or output (WAV only).\n"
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
                                    "Exit status:\n"
                                    "  0  every file was rendered\n"
                                    "  2  the command line is wrong\n"
                                    "  3  an input could not be read (nothing was written for it)\n"
                                    "  4  an input's sample rate is not supported (with --no-resample)\n"
                                    "  5  the model could not be loaded\n"
                                    "  6  an output could not be written\n"
                                    "  7  an input was damaged: its header promised more audio than the file holds. What it holds\n"
                                    "     was rendered and written, and a warning gives the frames expected and read.\n"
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

bool parseArguments (const std::vector<std::string>& args, Options& options, std::string& error)
{
    std::vector<std::string> positional;

    for (size_t i = 0; i < args.size(); ++i)
    {
        auto arg = args[i];
        // Short forms.
        if (arg == "-h")
            arg = "--help";
        else if (arg == "-q")
            arg = "--quiet";
        else if (arg == "-o")
            arg = "--output-dir";
        else if (arg == "-j")
            arg = "--jobs";

        const bool isOption = arg.size() > 2 && arg.rfind ("--", 0) == 0;
        if (! isOption)
        {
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
            options.showHelp |= arg == "--help";
            options.showVersion |= arg == "--version";
            options.quiet |= arg == "--quiet";
            options.resample &= arg != "--no-resample";
            continue;
        }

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
        const auto& value = args[++i];
        double number = 0;

        if (arg == "--model")
        {
            if (value != "full" && value != "lite")
            {
                error = "--model must be full or lite";
                return false;
            }
            options.model = value == "lite" ? pse::QMModelKind::lite : pse::QMModelKind::full;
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
            if (value != "16" && value != "24" && value != "32")
            {
                error = "--bits must be 16, 24 or 32 (32-bit float, WAV only)";
                return false;
            }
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
            error = "unknown option " + arg;
            return false;
        }
    }

    if (options.showHelp || options.showVersion)
        return true;
    if (! options.containerFile.empty() && ! options.payloadFile.empty())
    {
        error = "--container and --payload exclude each other";
        return false;
    }

    options.inputs.clear();
    if (options.outputDir.empty() && options.suffix.empty())
    {
        if (positional.size() != 2)
        {
            error = positional.size() > 2 ? "several inputs need -o DIR or --suffix TEXT" : "expected an input and an output file";
            return false;
        }
        options.input = positional[0];
        options.output = positional[1];
        options.inputs = { positional[0] };
        return true;
    }

    if (! options.outputDir.empty() && ! options.suffix.empty())
    {
        error = "-o and --suffix exclude each other";
        return false;
    }
    if (positional.empty())
    {
        error = "expected at least one input file";
        return false;
    }
    for (const auto& p : positional)
        if (p == "-")
        {
            error = "standard input is read only as IN of \"IN OUT\"";
            return false;
        }
    const bool dumps = ! (options.dumpResults.empty() && options.dumpFeatures.empty() && options.dumpSnapshots.empty());
    if (dumps && positional.size() > 1)
    {
        error = "the --dump options take one input";
        return false;
    }
    options.inputs = positional;
    return true;
}

int renderFile (const Options& options, std::string& summary, std::string& error)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const bool toStdout = options.output == "-";
    const auto outputFile = cwd.getChildFile (options.output);
    const auto outputName = toStdout ? std::string ("standard output") : outputFile.getFullPathName().toStdString();

    // The output's format first, so that a name it cannot be written under costs no rendering.
    std::unique_ptr<juce::AudioFormat> format;
    if (toStdout)
        format = std::make_unique<juce::WavAudioFormat>();
    else
        format = createFormatForOutput (outputFile.getFileName());
    if (format == nullptr)
    {
        error = "cannot write " + outputName + ": the extension names no format this build writes (" + writableFormatList() + ")";
        return cannotWrite;
    }
    if (options.input != "-" && ! toStdout && cwd.getChildFile (options.input) == outputFile)
    {
        error = "the output " + outputName + " would overwrite its input";
        return cannotWrite;
    }

    const auto start = std::chrono::steady_clock::now(); // the whole file: reading, conversions, engine and writing
    Source source;
    if (const int code = openInput (options, source, error); code != success)
        return code;
    const auto numChannels = source.numChannels;
    const auto length = (size_t) source.length;
    const auto rate = source.rate;

    juce::MemoryBlock modelFile;
    const auto& modelPath = options.payloadFile.empty() ? options.containerFile : options.payloadFile;
    if (! modelPath.empty() && ! cwd.getChildFile (modelPath).loadFileAsData (modelFile))
    {
        error = "cannot read model file " + modelPath;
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
        if (! cwd.getChildFile (options.resultsFile).loadFileAsData (stored) || stored.getSize() % bytesPerResult != 0)
        {
            error = "cannot read " + options.resultsFile + " as float32 results of " + std::to_string (resultSize) + " values";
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
        error = "cannot write the dump files";
        return cannotWrite;
    }

    // A file is written to a temporary file beside the target and moved into place only when complete;
    // standard output gets its header, worked out for the whole output, before the first samples.
    std::unique_ptr<juce::TemporaryFile> temp;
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
        temp = std::make_unique<juce::TemporaryFile> (outputFile);
        stream = temp->getFile().createOutputStream();
    }
    if (stream == nullptr)
    {
        error = "cannot write " + outputName;
        return cannotWrite;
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

    bool wroteAll = true;
    while (wroteAll && readSoFar < length)
    {
        const auto n = (int) std::min ((size_t) readBlock, length - readSoFar);
        if (! source.reader->read (&block, 0, n, (juce::int64) readSoFar, true, true))
        {
            error = "cannot read the samples of " + (options.input == "-" ? std::string ("standard input") : cwd.getChildFile (options.input).getFullPathName().toStdString());
            return badInputFile;
        }
        readSoFar += (size_t) n;
        for (int ch = 0; ch < numChannels; ++ch)
            chains[(size_t) ch]->push (block.getReadPointer (ch), (size_t) n, readSoFar >= length);
        wroteAll = writeReady (false);
        if (options.progress != nullptr)
            options.progress (audioSeconds * (double) readSoFar / (double) std::max ((size_t) 1, length), audioSeconds);
    }
    if (wroteAll)
    {
        if (length == 0)
            for (auto& chain : chains)
                chain->push (nullptr, 0, true); // flushes the conversions
        wroteAll = writeReady (true);
    }
    chains[0]->getEngine().setAnalysisObserver (nullptr);
    writer.reset(); // finishes the header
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
    if ((temp != nullptr && ! temp->overwriteTargetFileWithTemporary()) || ! dumps.commit())
    {
        error = "cannot write " + outputName;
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

    if (source.declaredFrames >= 0)
    {
        error = "damaged input " + (options.input == "-" ? std::string ("on standard input") : cwd.getChildFile (options.input).getFullPathName().toStdString())
                + ": the header promises " + std::to_string (source.declaredFrames) + " frames, the file holds " + std::to_string (length)
                + "; rendered those";
        return damagedInput;
    }
    return success;
}

namespace
{
    /** Where an input's output goes when several are named by -o DIR or --suffix TEXT. */
    std::string outputNameFor (const Options& options, const std::string& input)
    {
        const auto in = juce::File::getCurrentWorkingDirectory().getChildFile (input);
        juce::String ext = in.getFileExtension().toLowerCase();
        if (options.outputFormat == "wav" || options.outputFormat == "flac" || options.outputFormat == "ogg")
            ext = "." + juce::String (options.outputFormat);
        else if (options.outputFormat == "aiff")
            ext = ".aiff";
        else if (createFormatForOutput ("x" + ext) == nullptr)
            ext = ".wav"; // MP3 and other formats that cannot be written
        const auto name = in.getFileNameWithoutExtension() + juce::String (options.suffix) + ext;
        const auto folder = options.outputDir.empty() ? in.getParentDirectory() : juce::File::getCurrentWorkingDirectory().getChildFile (options.outputDir);
        return folder.getChildFile (name).getFullPathName().toStdString();
    }

    std::string clock (double seconds)
    {
        const auto s = (long long) std::max (0.0, std::round (seconds));
        return juce::String::formatted ("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60).toStdString();
    }

    /** The progress of every file being rendered, drawn as one line on a terminal at most five times a
        second. Called from the rendering threads. */
    class ProgressBar
    {
    public:
        ProgressBar (std::ostream& streamToUse, size_t numFiles) : stream (streamToUse), files (numFiles) {}

        void update (size_t file, double done, double inAll)
        {
            const std::lock_guard<std::mutex> lock (mutex);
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
            lastDrawn = {};
        }

        std::mutex& lineMutex() { return mutex; }

    private:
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
            line += juce::String::formatted ("%3d %%  %.1f x real time", (int) std::floor (fraction * 100.0), elapsed > 0 ? audioDone / elapsed : 0.0).toStdString();
            if (fraction > 0.01)
                line += "  " + clock (elapsed * (1.0 - fraction) / fraction) + " left";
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
        if (! folder.isDirectory() && ! folder.createDirectory())
        {
            err << "quillmar-render: cannot create the folder " << folder.getFullPathName() << "\n";
            return cannotWrite;
        }
    }

    const auto count = options.inputs.size();
    std::vector<std::string> outputs (count, options.output);
    if (! single)
    {
        // Two inputs of one name (a/x.wav, b/x.wav) must not write one output.
        std::set<juce::String> seen;
        for (size_t i = 0; i < count; ++i)
        {
            outputs[i] = outputNameFor (options, options.inputs[i]);
            if (! seen.insert (juce::File (outputs[i]).getFullPathName()).second)
            {
                err << "quillmar-render: two inputs would write " << outputs[i] << "\n";
                return usageError;
            }
        }
    }
    std::vector<int> codes (count, success);
    // Summaries go to standard output, unless the audio does.
    auto& report = options.output == "-" ? err : out;
    ProgressBar bar (err, count);
    std::atomic<size_t> next { 0 };

    const auto work = [&]
    {
        for (size_t i; (i = next++) < count;)
        {
            auto fileOptions = options;
            fileOptions.input = options.inputs[i];
            fileOptions.output = outputs[i];
            if (progressBar && ! options.quiet)
                fileOptions.progress = [&bar, i] (double done, double inAll)
                { bar.update (i, done, inAll); };

            std::string summary, fileError;
            codes[i] = renderFile (fileOptions, summary, fileError);

            bar.clear();
            const std::lock_guard<std::mutex> lock (bar.lineMutex());
            if (codes[i] != success)
                err << "quillmar-render: " << (codes[i] == damagedInput ? "warning: " : "") << fileError << "\n";
            if ((codes[i] == success || codes[i] == damagedInput) && ! options.quiet)
                report << (single ? "" : fileOptions.input + " -> " + fileOptions.output + ": ") << summary << "\n";
            report.flush();
        }
    };

    const int threads = (int) std::min ((size_t) options.jobs, count);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back (work);
    work();
    for (auto& t : pool)
        t.join();

    for (auto code : codes)
        if (code != success && code != damagedInput)
            return code;
    return std::find (codes.begin(), codes.end(), damagedInput) != codes.end() ? damagedInput : success;
}
} // namespace qm::render
