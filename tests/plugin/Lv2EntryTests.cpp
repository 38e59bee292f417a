// The built LV2 binary driven through its descriptor, as a minimal C host drives it: atom ports left
// unconnected, the control ports, the saved state, and runs longer than the block length the instance was
// made for. Offline (freeWheeling 1), so that results do not depend on the analysis thread's timing.
//
// QM_PLUGIN_DIR holds lv2/Quillmar.lv2; QM_FIXTURE_DIR the reverberant speech fixture.

#include <juce_core/juce_core.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Port numbers of the mono plugin: audio in, audio out, atom in, atom out, latency, freeWheeling, enabled,
// amount, model.
enum Port : uint32_t
{
    audioIn,
    audioOut,
    atomIn,
    atomOut,
    latency,
    freeWheeling,
    enabled,
    amount,
    model
};

std::vector<std::string>& uris()
{
    static std::vector<std::string> list;
    return list;
}

LV2_URID mapUri (LV2_URID_Map_Handle, const char* uri)
{
    auto& list = uris();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == uri)
            return (LV2_URID) (i + 1);
    list.emplace_back (uri);
    return (LV2_URID) list.size();
}

std::vector<float> fixture()
{
    juce::MemoryBlock data;
    EXPECT_TRUE (juce::File (QM_FIXTURE_DIR "/dereverb/room_48000_input.s16").loadFileAsData (data));
    std::vector<float> samples (data.getSize() / 2);
    const auto* s16 = static_cast<const int16_t*> (data.getData());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) s16[i] / 32768.0f;
    samples.resize (48000); // one second is plenty
    return samples;
}

/** One instance of the plugin with its control port values; withHostFeatures gives it a URID map and a
    maximum block length of 256, otherwise it gets no features at all. */
class Instance
{
public:
    explicit Instance (bool withHostFeatures)
    {
        EXPECT_TRUE (library.open (QM_PLUGIN_DIR "/lv2/Quillmar.lv2/Quillmar.so"));
        auto* getDescriptor = (const LV2_Descriptor* (*) (uint32_t)) library.getFunction ("lv2_descriptor");
        if (getDescriptor == nullptr || (descriptor = getDescriptor (0)) == nullptr)
            return;

        static LV2_URID_Map map { nullptr, mapUri };
        static int32_t blockLength = 256;
        static const LV2_Options_Option options[] {
            { LV2_OPTIONS_INSTANCE, 0, mapUri (nullptr, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), mapUri (nullptr, LV2_ATOM__Int), &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr }
        };
        static const LV2_Feature mapFeature { LV2_URID__map, &map };
        static const LV2_Feature optionsFeature { LV2_OPTIONS__options, (void*) options };
        static const LV2_Feature bounded { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        static const LV2_Feature* const hostFeatures[] { &mapFeature, &optionsFeature, &bounded, nullptr };
        static const LV2_Feature* const noFeatures[] { nullptr };

        handle = descriptor->instantiate (descriptor, 48000.0, QM_PLUGIN_DIR "/lv2/Quillmar.lv2/", withHostFeatures ? hostFeatures : noFeatures);
        if (handle == nullptr)
            return;
        for (auto port : { freeWheeling, enabled, amount, model })
            descriptor->connect_port (handle, port, &controls[port]);
        descriptor->activate (handle);
    }

    ~Instance()
    {
        if (handle != nullptr)
        {
            descriptor->deactivate (handle);
            descriptor->cleanup (handle);
        }
    }

    bool isValid() const { return handle != nullptr; }

    void set (Port port, float value) { controls[port] = value; }

    /** Gives the plugin the 9-byte state (bypass, amount, model) through its state interface. */
    bool restore (bool bypass, float amountValue, int modelIndex)
    {
        auto* state = static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface));
        if (state == nullptr)
            return false;

        juce::MemoryBlock blob;
        juce::MemoryOutputStream out (blob, false);
        out.writeByte (bypass ? 1 : 0);
        out.writeFloat (amountValue);
        out.writeInt (modelIndex);
        out.flush();
        stateText = blob.toBase64Encoding().toStdString();
        stateKey = mapUri (nullptr, (std::string (QM_PLUGIN_LV2_URI) + ":StateString").c_str());

        const auto retrieve = [] (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
        {
            auto& self = *static_cast<Instance*> (h);
            if (key != self.stateKey)
                return nullptr;
            *size = self.stateText.size() + 1;
            *type = mapUri (nullptr, LV2_ATOM__String);
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return self.stateText.c_str();
        };
        return state->restore (handle, retrieve, this, 0, nullptr) == LV2_STATE_SUCCESS;
    }

    /** The input through the plugin in runs of blockSize samples. */
    std::vector<float> process (const std::vector<float>& input, size_t blockSize)
    {
        std::vector<float> output (input.size(), 0.0f);
        for (size_t pos = 0; pos < input.size(); pos += blockSize)
        {
            const auto n = std::min (blockSize, input.size() - pos);
            descriptor->connect_port (handle, audioIn, const_cast<float*> (input.data() + pos));
            descriptor->connect_port (handle, audioOut, output.data() + pos);
            descriptor->run (handle, (uint32_t) n);
        }
        return output;
    }

private:
    juce::DynamicLibrary library;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    float controls[9] { 0, 0, 0, 0, 0, 1.0f, 1.0f, 100.0f, 0.0f };
    std::string stateText;
    LV2_URID stateKey = 0;
};

float maxDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    float most = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max (most, std::isfinite (a[i]) ? std::abs (a[i] - b[i]) : INFINITY);
    return most;
}
} // namespace

TEST (Lv2Entry, LongRunsAreCutIntoBlocksAndAHostWithoutFeaturesIsServed)
{
    const auto input = fixture();

    // The reference: a host with the usual features, in runs of 64 samples.
    Instance reference (true);
    ASSERT_TRUE (reference.isValid());
    const auto expected = reference.process (input, 64);
    ASSERT_GT (maxDifference (expected, input), 1e-3f) << "the plugin did not process";

    // 4096-sample runs to an instance made for 256, and a host that offers nothing (the atom ports stay
    // unconnected in both): the same output.
    for (bool withHostFeatures : { true, false })
    {
        Instance instance (withHostFeatures);
        ASSERT_TRUE (instance.isValid()) << "with host features: " << withHostFeatures;
        EXPECT_LE (maxDifference (instance.process (input, 4096), expected), 1e-6f) << "with host features: " << withHostFeatures;
    }
}

TEST (Lv2Entry, ControlPortsCountWhenTheyChangeSoAStateOrPatchValueStands)
{
    const auto input = fixture();
    const std::vector<float> first (input.begin(), input.begin() + 24000), second (input.begin() + 24000, input.end());

    // A restored state bypasses; the host's enabled port still shows 1 from before, unchanged: bypassed.
    Instance instance (true);
    ASSERT_TRUE (instance.isValid());
    ASSERT_TRUE (instance.restore (true, 1.0f, 0));
    EXPECT_EQ (maxDifference (instance.process (first, 512), first), 0.0f);

    // The host switches enabled off and on again: that change counts, and the plugin processes.
    instance.set (enabled, 0.0f);
    instance.process (first, 512);
    instance.set (enabled, 1.0f);
    EXPECT_GT (maxDifference (instance.process (second, 512), second), 1e-3f);

    // Model and Amount through their ports equal the same settings through the saved state.
    Instance byPorts (true), byState (true);
    ASSERT_TRUE (byPorts.isValid() && byState.isValid());
    byPorts.set (model, 1.0f);
    byPorts.set (amount, 80.0f);
    ASSERT_TRUE (byState.restore (false, 0.8f, 1));
    const auto lite = byState.process (input, 512);
    EXPECT_LE (maxDifference (byPorts.process (input, 512), lite), 1e-6f);

    Instance full (true);
    ASSERT_TRUE (full.isValid());
    EXPECT_GT (maxDifference (full.process (input, 512), lite), 1e-3f) << "the model port changed nothing";

    // Out of range: clamped to the nearest value (model 7 is Lite, amount 500 % is 120 %).
    Instance clamped (true), largest (true);
    ASSERT_TRUE (clamped.isValid() && largest.isValid());
    clamped.set (model, 7.0f);
    clamped.set (amount, 500.0f);
    ASSERT_TRUE (largest.restore (false, 1.2f, 1));
    EXPECT_LE (maxDifference (clamped.process (input, 512), largest.process (input, 512)), 1e-6f);
}
