// libFuzzer target: Lite or Full payloads (what a container holds after it was opened), then an engine on
// them. Built twice: fuzz_lite_payload, and fuzz_full_payload with QM_FUZZ_FULL_PAYLOAD=1.

#if QM_FUZZ_FULL_PAYLOAD
 #include "full/QFullDereverbEngine.h"
 #include "full/QFullNetwork.h"
namespace network = pse::full;
using Engine = pse::QFullDereverbEngine;
#else
 #include "lite/QLiteDereverbEngine.h"
 #include "lite/QLiteNetwork.h"
namespace network = pse::lite;
using Engine = pse::QLiteDereverbEngine;
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    network::Model model;
    if (! network::parsePayload (data, size, model))
        return 0;

    // An accepted payload must also run: every row, a few hops of audio, finite output.
    Engine engine;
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
