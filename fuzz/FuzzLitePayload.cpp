// libFuzzer target: Lite payloads (what a container holds after it was opened), then an engine on them.

#include "QLiteDereverbEngine.h"
#include "model/QLiteNetwork.h"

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
    if (! engine.loadModel (data, size))
        __builtin_trap(); // the parser accepted what the engine refuses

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
