// The file formats of quillmar-render. The application and the plugins are built without JUCE's FLAC,
// Ogg Vorbis and MP3 codecs (and so without the system libraries behind the first two); only this file
// compiles them, for the renderer alone. QM_RENDER_FLAC and QM_RENDER_OGG say whether this build links
// libFLAC and libvorbis.
#undef JUCE_USE_FLAC
#undef JUCE_USE_OGGVORBIS
#undef JUCE_USE_MP3AUDIOFORMAT
// These settings must stand before the first include, because JUCE's headers and codec sources
// test them while they are being preprocessed.
#define JUCE_USE_FLAC QM_RENDER_FLAC
#define JUCE_USE_OGGVORBIS QM_RENDER_OGG
#define JUCE_USE_MP3AUDIOFORMAT 1
// Debian's JUCE carries no copy of the codecs' sources: they come from the system's libraries.
#define JUCE_INCLUDE_FLAC_CODE 0
#define JUCE_INCLUDE_OGGVORBIS_CODE 0

#include "QMRenderFormats.h"

#include <juce_audio_formats/codecs/juce_FlacAudioFormat.cpp>
#include <juce_audio_formats/codecs/juce_MP3AudioFormat.cpp>
#include <juce_audio_formats/codecs/juce_OggVorbisAudioFormat.cpp>

namespace qm::render
{
// The help lists and the check of -o in runCommandLine read this table, but the two functions
// below do not. A new format has to be added there as well, or the lists would promise what cannot
// be opened or written.
const std::vector<FileFormat>& fileFormats()
{
    // Built on the first call, which the language makes safe between threads, and constant
    // afterwards. Extensions are separated by single spaces, the character runCommandLine splits
    // them at.
    static const std::vector<FileFormat> all {
        { "WAV", ".wav .wave", true, true },
        { "FLAC", ".flac", QM_RENDER_FLAC != 0, QM_RENDER_FLAC != 0 },
        { "AIFF", ".aif .aiff .aifc", true, true },
        { "Ogg Vorbis", ".ogg .oga", QM_RENDER_OGG != 0, QM_RENDER_OGG != 0 },
        { "MP3", ".mp3", true, false },
    };
    return all;
}

void registerReadableFormats (juce::AudioFormatManager& formats)
{
    // The manager takes ownership of each format object; true marks WAV as its default format.
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
#if QM_RENDER_FLAC
    formats.registerFormat (new juce::FlacAudioFormat(), false);
#endif
#if QM_RENDER_OGG
    formats.registerFormat (new juce::OggVorbisAudioFormat(), false);
#endif
    // The manager tries formats in the order of registration. MP3 data may begin with no more than
    // a short sync pattern, so the formats with a clear signature are asked first.
    formats.registerFormat (new juce::MP3AudioFormat(), false);
}

std::unique_ptr<juce::AudioFormat> createFormatForOutput (const juce::String& fileName)
{
    // Callers pass bare names such as "x.wav"; the ordinary File constructor expects an absolute
    // path.
    const auto ext = juce::File::createFileWithoutCheckingPath (fileName).getFileExtension().toLowerCase();
    if (ext == ".wav" || ext == ".wave")
        return std::make_unique<juce::WavAudioFormat>();
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc")
        return std::make_unique<juce::AiffAudioFormat>();
#if QM_RENDER_FLAC
    if (ext == ".flac")
        return std::make_unique<juce::FlacAudioFormat>();
#endif
#if QM_RENDER_OGG
    if (ext == ".ogg" || ext == ".oga")
        return std::make_unique<juce::OggVorbisAudioFormat>();
#endif
    return nullptr;
}

// Decodes the whole stream and throws the samples away, so it costs a full decoding pass. The
// stream is left wherever reading stopped, and the caller has to rewind it.
juce::int64 countFlacFrames (juce::InputStream& in)
{
#if QM_RENDER_FLAC
    using namespace juce::FlacNamespace;
    // What the callbacks share. They capture nothing, so that they can convert to the C function
    // pointers libFLAC takes, and reach this through the data pointer.
    struct State
    {
        juce::InputStream& in;
        juce::int64 frames = 0;
        bool failed = false;
    } state { in };

    const auto read = [] (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
    {
        auto& s = *static_cast<State*> (data);
        // Capped at 1 MiB, so that the size fits the int that JUCE's read takes.
        const int got = s.in.read (buffer, (int) std::min (*bytes, (size_t) 1 << 20));
        *bytes = got > 0 ? (size_t) got : 0;
        // A failed read is reported like the end of the stream, so the count stops at what was
        // read until then.
        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    const auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const*, void* data)
    {
        auto& s = *static_cast<State*> (data);
        if (s.failed)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        // The block size counts samples per channel: a stereo block of 4096 adds 4096 frames, not
        // 8192.
        s.frames += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    const auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
    { static_cast<State*> (data)->failed = true; };

    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return -1;
    juce::int64 frames = -1;
    // The null callbacks are seek, tell, length, end-of-file and metadata: the stream is read
    // forwards only.
    if (FLAC__stream_decoder_init_stream (decoder, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error, &state) == FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        // Each call handles one metadata block or one audio frame, so an error flagged by the
        // callback ends the loop before another frame is begun.
        while (! state.failed && FLAC__stream_decoder_process_single (decoder))
        {
            const auto decoderState = FLAC__stream_decoder_get_state (decoder);
            if (decoderState == FLAC__STREAM_DECODER_END_OF_STREAM || decoderState == FLAC__STREAM_DECODER_ABORTED)
                break;
        }
        frames = state.frames;
    }
    FLAC__stream_decoder_delete (decoder);
    return frames;
#else
    (void) in;
    return -1;
#endif
}

juce::int64 countOggFrames (juce::InputStream& in)
{
#if QM_RENDER_OGG
    using namespace juce::OggVorbisNamespace;
    ov_callbacks callbacks {};
    // The callback answers in items of size bytes, as fread does, not in bytes. A failed read
    // counts as 0 items, and the inner max keeps a size of 0 from dividing by zero.
    callbacks.read_func = [] (void* ptr, size_t size, size_t count, void* source) -> size_t
    { return (size_t) std::max (0, static_cast<juce::InputStream*> (source)->read (ptr, (int) (size * count))) / std::max ((size_t) 1, size); };
    callbacks.seek_func = [] (void* source, ogg_int64_t offset, int whence) -> int
    {
        auto* s = static_cast<juce::InputStream*> (source);
        const auto to = whence == SEEK_CUR ? s->getPosition() + offset : whence == SEEK_END ? s->getTotalLength() + offset
                                                                                            : offset;
        return s->setPosition (to) ? 0 : -1;
    };
    callbacks.tell_func = [] (void* source) -> long
    { return (long) static_cast<juce::InputStream*> (source)->getPosition(); };
    OggVorbis_File file {};
    if (ov_open_callbacks (&in, &file, nullptr, 0, callbacks) != 0)
        return -1;
    juce::int64 frames = 0;
    for (;;)
    {
        float** pcm = nullptr;
        int section = 0;
        // Gives up to 4096 frames per call, counted per channel. Zero is the end; a negative value
        // other than OV_HOLE ends the count too.
        const auto got = ov_read_float (&file, &pcm, 4096, &section);
        if (got == OV_HOLE)
            continue; // a gap in the stream: decoding goes on after it
        if (got <= 0)
            break;
        frames += got;
    }
    // No close callback was set, so this frees the decoder's state and leaves the caller's stream
    // open for the rewind.
    ov_clear (&file);
    return frames;
#else
    (void) in;
    return -1;
#endif
}

namespace
{
    std::string listFormats (bool writing)
    {
        std::string list;
        // Gives text such as "WAV (.wav .wave), AIFF (.aif .aiff .aifc)", leaving out what this
        // build was compiled without.
        for (const auto& f : fileFormats())
            if (writing ? f.canWrite : f.canRead)
                list += (list.empty() ? "" : ", ") + f.name + " (" + f.extensions + ")";
        return list;
    }
} // namespace

std::string readableFormatList() { return listFormats (false); }
std::string writableFormatList() { return listFormats (true); }

std::string rateText (double rate)
{
    return juce::String (rate, rate == std::floor (rate) ? 0 : 2).toStdString();
}
} // namespace qm::render
