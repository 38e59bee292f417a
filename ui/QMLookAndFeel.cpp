#include "QMLookAndFeel.h"

#include "QMIcons.h"
#include "QMJuceCompat.h"
#include "QMLocalisation.h"
#include "QMPalette.h"

QMLookAndFeel::QMLookAndFeel (float comboBoxFontHeightToUse, float popupMenuFontHeightToUse)
    : comboBoxFontHeight (comboBoxFontHeightToUse),
      popupMenuFontHeight (popupMenuFontHeightToUse)
{
    using namespace qm::palette;

    const auto darkSurface = surface.darker (0.18f);

    setColour (juce::ComboBox::backgroundColourId, darkSurface);
    setColour (juce::ComboBox::outlineColourId, outline.withAlpha ((juce::uint8) 191));
    setColour (juce::ComboBox::focusedOutlineColourId, accent);
    setColour (juce::ComboBox::textColourId, text);
    setColour (juce::ComboBox::arrowColourId, textSecondary);
    setColour (juce::TextEditor::backgroundColourId, darkSurface);
    setColour (juce::TextEditor::outlineColourId, outline);
    setColour (juce::TextEditor::focusedOutlineColourId, accent);
    setColour (juce::TextEditor::textColourId, text);
    setColour (juce::TextEditor::highlightColourId, juce::Colour (0xcc0161dc));
    setColour (juce::TextEditor::highlightedTextColourId, text);

    if (auto tick = qm::icons::createDrawable (qm::icons::Icon::check))
        tickPath = tick->getOutlineAsPath();

    // The default typeface has no CJK glyphs; with such a table installed, use one that has them.
    const auto typeface = qm::getInterfaceTypefaceName();
    if (typeface.isNotEmpty())
        setDefaultSansSerifTypefaceName (typeface);
}

juce::Typeface::Ptr QMLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    if (font.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
        if (auto typeface = qm::getInterfaceTypeface (font.isBold()))
            return typeface;

    return juce::LookAndFeel_V4::getTypefaceForFont (font);
}

juce::Path QMLookAndFeel::getTickShape (float height)
{
    auto path = tickPath.isEmpty() ? juce::LookAndFeel_V4::getTickShape (height) : tickPath;
    path.applyTransform (path.getTransformToScaleToFit (0.0f, 0.0f, 2.0f * height, height, true, juce::Justification::centred));
    return path;
}

juce::Font QMLookAndFeel::getPopupMenuFont()
{
    return qm::makeFont (popupMenuFontHeight);
}

juce::Font QMLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return qm::makeFont (comboBoxFontHeight);
}

void QMLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    label.setBounds (5, 0, juce::jmax (0, box.getWidth() - 20), box.getHeight());
    label.setFont (getComboBoxFont (box));
    label.setJustificationType (juce::Justification::centredLeft);
}

void QMLookAndFeel::drawComboBox (juce::Graphics& g,
                                  int width,
                                  int height,
                                  bool isButtonDown,
                                  int,
                                  int,
                                  int,
                                  int,
                                  juce::ComboBox& box)
{
    const auto w = (float) width;
    const auto h = (float) height;
    const juce::Rectangle<float> face (0.5f, 0.5f, w - 1.0f, h - 1.0f);

    auto faceColour = box.findColour (juce::ComboBox::backgroundColourId);
    if (isButtonDown)
        faceColour = faceColour.brighter (0.1f);

    g.setColour (faceColour);
    g.fillRoundedRectangle (face, 3.0f);

    const auto focused = box.hasKeyboardFocus (true);
    g.setColour (box.findColour (focused ? juce::ComboBox::focusedOutlineColourId : juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (face, 3.0f, 1.0f);

    juce::Path arrow;
    arrow.startNewSubPath (w - 12.0f, h / 2.0f - 1.5f);
    arrow.lineTo (w - 9.0f, h / 2.0f + 1.5f);
    arrow.lineTo (w - 6.0f, h / 2.0f - 1.5f);

    g.setColour (box.findColour (juce::ComboBox::arrowColourId).withMultipliedAlpha (box.isEnabled() ? 1.0f : 0.35f));
    g.strokePath (arrow, juce::PathStrokeType (1.4f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
