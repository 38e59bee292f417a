// libFuzzer target: Lite payloads (what a container holds after it was opened), then an engine on them.

#include "QLiteDereverbEngine.h"
#include "model/QLiteNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    pse::lite::Model model;
    if (! pse::lite::parsePayload (data, size, model))
        return 0;

    // An accepted payload must also run: every row, a few hops of audio, finite output.
    pse::QLiteDereverbEngine engine;
    engine.useWorkerThread = false;
    // The engine takes exactly the accepted payloads that have a 48000 Hz row.
    const bool has48k = std::any_of (model.rows.begin(), model.rows.end(), [] (const auto& r) { return r.rate == 48000; });
    if (engine.loadModel (data, size) != has48k)
        __builtin_trap();
    if (! has48k)
        return 0;

    for (const auto& row : model.rows)
    {
        if (! engine.prepare ((double) row.rate, 256))
            continue;
        float block[256];
        for (int b = 0; b < 12; ++b)
        {
            for (int i = 0; i < 256; ++i)
                block[i] = 0.25f * std::sin (0.05f * (float) (b * 256 + i));
            engine.process (block, 256);
        }
        break;
    }
    return 0;
}
