#include "QMGainMaskDisplay.h"

#include "QMAudioProcessor.h"
#include "QMJuceCompat.h"
#include "QMPalette.h"

#include <cmath>

namespace
{
// The mask scale: +6 dB at the top edge, -48 dB at the bottom edge; y in pixels for height h.
float maskLevelToY (float db, float h)
{
    return h * juce::jlimit (0.0f, 1.0f, (6.0f - db) / 54.0f);
}

// Calls visit (f, major) for the frequency grid: 1 to 9 of each decade from 50 Hz up to the top
// band's frequency (Hz); 1, 2 and 5 of a decade are the major, labelled lines.
template <typename Visit>
void forEachFrequencyLine (float topFrequency, Visit&& visit)
{
    for (float decade = 10.0f; decade < topFrequency; decade *= 10.0f)
    {
        for (int m = 1; m <= 9; ++m)
        {
            const auto f = (float) m * decade;
            if (f >= 50.0f && f <= topFrequency)
                visit (f, m == 1 || m == 2 || m == 5);
        }
    }
}
} // namespace

QMGainMaskDisplay::QMGainMaskDisplay (QMAudioProcessor& processorToUse)
    : processor (processorToUse),
      workBuffer ((size_t) (2 * fftSize), 0.0f),
      window ((size_t) fftSize),
      spectrumDb ((size_t) numBins, floorDb)
{
    // Room for the largest engine's bands, so that a model switch does not make the timer allocate.
    maskGains.reserve ((size_t) pse::maxMaskBands);
    maskGains.assign ((size_t) juce::jmax (0, processor.getNumMaskBands()), 1.0f);

    // Periodic Hann window; its sum (about 1024) normalises the amplitude.
    for (int i = 0; i < fftSize; ++i)
    {
        window[(size_t) i] = 0.5f * (1.0f - std::cos (juce::MathConstants<float>::twoPi * (float) i / (float) fftSize));
        windowSum += window[(size_t) i];
    }

    setOpaque (true);
    startTimer (33);
}

QMGainMaskDisplay::~QMGainMaskDisplay()
{
    stopTimer();
}

float QMGainMaskDisplay::frequencyToX (float frequency, float topFrequency, float width)
{
    return width * juce::jlimit (0.0f, 1.0f, std::log (frequency / 50.0f) / std::log (topFrequency / 50.0f));
}

float QMGainMaskDisplay::getTopFrequency() const
{
    return processor.getMaskBandFrequency (processor.getNumMaskBands() - 1);
}

void QMGainMaskDisplay::timerCallback()
{
    // The engine may have changed since the last tick (model switch): follow its band count.
    const auto numBands = (size_t) juce::jmax (0, processor.getNumMaskBands());
    if (maskGains.size() != numBands)
        maskGains.resize (numBands, 1.0f);
    if (numBands > 0)
        processor.readMaskSnapshot (maskGains.data());

    bypassed = processor.isBypassed(); // the bypass value is at least 0.5

    processor.readInputHistory (workBuffer.data());
    for (int i = 0; i < fftSize; ++i)
        workBuffer[(size_t) i] *= window[(size_t) i];
    std::fill (workBuffer.begin() + fftSize, workBuffer.end(), 0.0f);

    fft.performFrequencyOnlyForwardTransform (workBuffer.data(), true);

    for (size_t k = 0; k < (size_t) numBins; ++k)
    {
        const auto d = juce::jmax (floorDb, 20.0f * std::log10 (workBuffer[k] * 2.0f / windowSum + 1.0e-12f));
        auto& s = spectrumDb[k];
        s = d > s ? d : s + 0.4f * (d - s); // instant rise, 40 % fall per tick
    }

    repaint();
}

void QMGainMaskDisplay::paint (juce::Graphics& g)
{
    using namespace qm::palette;

    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto topFrequency = getTopFrequency();
    const auto toX = [&] (float f)
    { return frequencyToX (f, topFrequency, w); };

    g.fillAll (background);
    g.setFont (qm::makeFont (11.0f));

    // Grid lines first; their labels and the legend last, so that no line or curve crosses a text.
    const auto levels = { 0, -12, -24, -36, -48 };
    const auto levelY = [&] (int levelDb)
    { return (int) maskLevelToY ((float) levelDb, h); };

    for (const auto levelDb : levels)
    {
        g.setColour (levelDb == 0 ? outline : surface);
        g.fillRect (0, levelY (levelDb), getWidth(), 1);
    }

    const auto drawFrequencyLine = [&] (float f, bool major)
    {
        g.setColour (major ? outline : surface);
        g.fillRect ((int) toX (f), 0, 1, getHeight());
    };
    forEachFrequencyLine (topFrequency, drawFrequencyLine);

    // Input spectrum on its own scale: 0 dB at the top edge, -48 dB at the bottom.
    const auto rate = processor.getSampleRate() > 0.0 ? (float) processor.getSampleRate() : 48000.0f;
    juce::Path spectrum;
    auto hasPoints = false;
    for (int k = 1; k < numBins; ++k)
    {
        const auto f = (float) k * rate / (float) fftSize;
        if (f < 50.0f)
            continue;
        if (f > topFrequency)
            break;

        const auto v = spectrumDb[(size_t) k] + 3.0f * std::log2 (f / 1000.0f);
        const juce::Point<float> point (toX (f), h * juce::jlimit (0.0f, 1.0f, -v / 48.0f));
        if (hasPoints)
            spectrum.lineTo (point);
        else
            spectrum.startNewSubPath (point);
        hasPoints = true;
    }

    if (hasPoints)
    {
        g.setColour (textSecondary.withAlpha ((juce::uint8) 166));
        g.strokePath (spectrum, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }

    if (bypassed)
    {
        g.setColour (textSecondary);
        g.drawText (juce::translate ("bypassed"), getLocalBounds(), juce::Justification::centred, true);
    }
    else if (! maskGains.empty())
    {
        juce::Path line, area;
        for (size_t i = 0; i < maskGains.size(); ++i)
        {
            const auto x = toX (processor.getMaskBandFrequency ((int) i));
            const auto levelDb = 20.0f * std::log10 (juce::jmax (maskGains[i], 1.0e-4f));
            const juce::Point<float> point (x, maskLevelToY (levelDb, h));

            if (i == 0)
            {
                line.startNewSubPath (point);
                area.startNewSubPath (x, h);
            }
            else
            {
                line.lineTo (point);
            }
            area.lineTo (point);
        }
        area.lineTo (toX (topFrequency), h);
        area.closeSubPath();

        g.setColour (blue.withAlpha ((juce::uint8) 51));
        g.fillPath (area);
        g.setColour (blue);
        g.strokePath (line, juce::PathStrokeType (1.6f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }

    // Labels of the grid. A level label that would reach into the strip of the frequency labels at
    // the bottom (that of -48 dB, whose line is the bottom edge) is left out: it would overprint them.
    g.setColour (textSecondary);
    const auto frequencyLabelTop = getHeight() - 14;

    for (const auto levelDb : levels)
    {
        const juce::Rectangle<int> box (4, levelY (levelDb) - 13, 46, 12);
        if (box.getBottom() <= frequencyLabelTop)
            g.drawText (juce::String (levelDb) + " dB", box, juce::Justification::centredLeft, true);
    }

    const auto drawFrequencyLabel = [&] (float f, bool major)
    {
        if (! major)
            return;

        const auto label = f >= 1000.0f ? juce::String (juce::roundToInt (f / 1000.0f)) + "k"
                                        : juce::String (juce::roundToInt (f));
        g.drawText (label, juce::Rectangle<int> ((int) toX (f) + 3, frequencyLabelTop, 40, 12), juce::Justification::centredLeft, true);
    };
    forEachFrequencyLine (topFrequency, drawFrequencyLabel);

    // Legend, top right.
    const auto right = getWidth();
    g.fillRect (right - 190, 9, 10, 3);
    g.drawText (juce::translate ("input") + " +" + juce::String (3) + "dB/oct",
                juce::Rectangle<int> (right - 176, 4, 120, 14),
                juce::Justification::centredLeft,
                true);
    g.setColour (blue);
    g.fillRect (right - 52, 9, 10, 3);
    g.setColour (textSecondary);
    g.drawText (juce::translate ("mask"), juce::Rectangle<int> (right - 38, 4, 40, 14), juce::Justification::centredLeft, true);

    g.setColour (outline);
    g.drawRect (getLocalBounds(), 1);
}
