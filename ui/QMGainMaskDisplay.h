#pragma once

#include <juce_dsp/juce_dsp.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class QMAudioProcessor;

/** The diagnostic picture of the engine: the input spectrum (tilted +3 dB per octave about 1 kHz) and,
    over it, the engine's current per-band gain mask, on a logarithmic frequency axis from 50 Hz to the
    top band. Polls the processor every 33 ms on the message thread. */
class QMGainMaskDisplay : public juce::Component,
                          private juce::Timer
{
public:
    static constexpr int fftOrder = 11;
    static constexpr int fftSize = 1 << fftOrder; // 2048
    static constexpr int numBins = fftSize / 2 + 1;
    static constexpr float floorDb = -140.0f;

    explicit QMGainMaskDisplay (QMAudioProcessor& processor);
    ~QMGainMaskDisplay() override;

    /** One analysis step (message thread): copies the mask and the input history, updates the smoothed
        spectrum and repaints. Allocates nothing unless the engine's band count has grown. */
    void timerCallback() override;

    void paint (juce::Graphics& g) override;

    /** Smoothed input spectrum in dB, one value per FFT bin 0 … 1024. */
    const std::vector<float>& getSpectrumDb() const noexcept { return spectrumDb; }
    const std::vector<float>& getMaskGains() const noexcept { return maskGains; }
    bool isShowingBypassed() const noexcept { return bypassed; }

    /** x of a frequency (Hz) on an axis of the given width from 50 Hz to topFrequency. Pure. */
    static float frequencyToX (float frequency, float topFrequency, float width);

private:
    float getTopFrequency() const;

    QMAudioProcessor& processor;
    std::vector<float> maskGains;
    bool bypassed = false;
    juce::dsp::FFT fft { fftOrder };
    std::vector<float> workBuffer;
    std::vector<float> window;
    float windowSum = 0.0f;
    std::vector<float> spectrumDb;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMGainMaskDisplay)
};
