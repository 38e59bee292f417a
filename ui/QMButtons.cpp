/*
 * Paints the application's buttons and handles their keys. QMButton and the title bar's buttons
 * take their face from paintButtonFace, while QMButton and QMToggleButton offer a key press to
 * clickOnSpaceOrReturn first and then to their JUCE base class. The paint methods work out
 * everything from the current size and state and keep nothing between calls, so a setter that
 * changes the look only has to store its value and repaint.
 */
#include "QMButtons.h"

#include "QMJuceCompat.h"
#include "QMPalette.h"

void qm::paintButtonFace (juce::Graphics& g, juce::Rectangle<int> bounds, bool isEnabled, bool isHighlighted, bool isDown)
{
    using namespace qm::palette;

    auto face = surface;
    auto border = outline;

    // The order of the tests matters: disabled wins over pressed, and pressed over highlighted,
    // because a button held down with the mouse is normally highlighted too.
    if (! isEnabled)
    {
        face = surface.withAlpha ((juce::uint8) 102);
        border = outline.withAlpha ((juce::uint8) 102);
    }
    else if (isDown)
    {
        face = accent.withAlpha ((juce::uint8) 140);
        border = accent;
    }
    else if (isHighlighted)
    {
        face = accent.withAlpha ((juce::uint8) 56);
        border = accent;
    }

    // The border is stroked along the edge of this rectangle, half a pixel to each side, so the
    // inset of 1 keeps it within the bounds. jmax stops a button less than 2 pixels wide or high
    // from getting a negative size.
    const juce::Rectangle<float> body ((float) bounds.getX() + 1.0f,
                                       (float) bounds.getY() + 1.0f,
                                       (float) juce::jmax (0, bounds.getWidth() - 2),
                                       (float) juce::jmax (0, bounds.getHeight() - 2));
    g.setColour (face);
    g.fillRoundedRectangle (body, 4.0f);
    g.setColour (border);
    g.drawRoundedRectangle (body, 4.0f, 1.0f);
}

bool qm::clickOnSpaceOrReturn (juce::Button& button, const juce::KeyPress& key)
{
    // With any modifier held, Shift included, the key is declined here and the caller passes it on
    // to the base class.
    if (! button.isEnabled() || key.getModifiers().isAnyModifierKeyDown())
        return false;

    if (key.getKeyCode() != juce::KeyPress::spaceKey && key.getKeyCode() != juce::KeyPress::returnKey)
        return false;

    // The click comes later through the message queue, so a handler that deletes the button does
    // not do so while keyPressed is still running.
    button.triggerClick();
    return true;
}

QMButton::QMButton (const juce::String& name)
    : juce::Button (name)
{
    setWantsKeyboardFocus (true);
    setHasFocusOutline (true);
}

bool QMButton::keyPressed (const juce::KeyPress& key)
{
    // The base class sees only the keys declined above, so one press cannot click twice.
    return qm::clickOnSpaceOrReturn (*this, key) || juce::Button::keyPressed (key);
}

void QMButton::setIcon (std::unique_ptr<juce::Drawable> newIcon)
{
    // The previous drawable is destroyed here, so a pointer obtained earlier from getIcon() is no
    // longer valid.
    icon = std::move (newIcon);
    repaint();
}

void QMButton::setIconPadding (int newPadding)
{
    padding = juce::jmax (0, newPadding);
    repaint();
}

void QMButton::paintButton (juce::Graphics& g, bool isHighlighted, bool isDown)
{
    using namespace qm::palette;

    const auto enabled = isEnabled();
    const auto w = getWidth();
    const auto h = getHeight();
    qm::paintButtonFace (g, getLocalBounds(), enabled, isHighlighted, isDown);

    // Padding of more than half the button leaves an empty box: 20 pixels with a padding of 12
    // would give -4 and is held at 0.
    const juce::Rectangle<int> content (padding, padding, juce::jmax (0, w - 2 * padding), juce::jmax (0, h - 2 * padding));
    const auto buttonText = getButtonText();

    // Icon alone: the whole content box. Text alone: likewise. Both: the icon in a square at the left.
    auto iconBox = content;
    auto textBox = content;
    if (buttonText.isNotEmpty() && icon != nullptr)
    {
        // The icon's square is at most 20 pixels and the gap at most 4, both cut to the room there
        // is. A content box of 92 x 22 gives side 20, gap 4 and 68 pixels of text; one of 18 x 22
        // gives side 18, gap 0 and no room for text.
        const auto side = juce::jmin (20, content.getHeight(), content.getWidth());
        const auto gap = juce::jmin (content.getWidth() - side, 4);
        iconBox = content.withWidth (side);
        textBox = content.withTrimmedLeft (side + gap);
    }

    if (icon != nullptr)
        icon->drawWithin (g, iconBox.toFloat(), juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, enabled ? 1.0f : 0.4f);

    if (buttonText.isNotEmpty())
    {
        // The qualified name is needed: a plain text would find juce::Button's own private member
        // first.
        g.setColour (enabled ? qm::palette::text : textSecondary.withAlpha ((juce::uint8) 102));
        g.setFont (qm::makeFont (13.0f));
        g.drawFittedText (buttonText, textBox, juce::Justification::centred, 1);
    }
}

QMToggleButton::QMToggleButton()
    : juce::ToggleButton (juce::translate ("Voice isolation")),
      offText (juce::translate ("Bypassed")),
      onText (juce::translate ("Engaged"))
{
    setWantsKeyboardFocus (true);
    setHasFocusOutline (true);
}

bool QMToggleButton::keyPressed (const juce::KeyPress& key)
{
    return qm::clickOnSpaceOrReturn (*this, key) || juce::ToggleButton::keyPressed (key);
}

// The look follows the toggle state alone; hovering and pressing do not change it.
void QMToggleButton::paintButton (juce::Graphics& g, bool, bool)
{
    using namespace qm::palette;

    const auto on = getToggleState();
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    // Centres the 50 x 30 track: a button of 250 x 40 gives x0 = 100 and y0 = 5.
    const auto x0 = (w - 50.0f) / 2.0f;
    const auto y0 = (h - 30.0f) / 2.0f;

    g.setColour (on ? accent : outline.withAlpha ((juce::uint8) 191));
    g.fillRoundedRectangle (x0, y0, 50.0f, 30.0f, 15.0f);

    // Both positions put the knob's centre 16.5 pixels from an end of the track (50 - 33.5 =
    // 16.5). Its radius of 13.5 leaves 3 pixels free at that end and 1.5 above and below.
    const auto knobX = x0 + (on ? 33.5f : 16.5f);
    const auto knobY = y0 + 15.0f;
    const auto knob = juce::Rectangle<float> (27.0f, 27.0f).withCentre ({ knobX, knobY });
    // The shadow is the same circle one pixel lower, drawn first so that the knob covers all but
    // its lower rim.
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 46));
    g.fillEllipse (knob.translated (0.0f, 1.0f));
    g.setColour (qm::palette::text);
    g.fillEllipse (knob);

    g.setFont (qm::makeFont (15.0f));
    g.setColour (on ? textSecondary : qm::palette::text);
    // Each word ends or starts 10 pixels from the track. In a button 60 wide x0 is 5, and both
    // words would get a width of -5, so jmax holds them at 0.
    g.drawText (offText, juce::Rectangle<float> (0.0f, 0.0f, juce::jmax (0.0f, x0 - 10.0f), h), juce::Justification::centredRight, true);
    g.setColour (on ? accent : textSecondary);
    g.drawText (onText, juce::Rectangle<float> (x0 + 60.0f, 0.0f, juce::jmax (0.0f, w - x0 - 60.0f), h), juce::Justification::centredLeft, true);
}

QMTitleBarButton::QMTitleBarButton (Kind kindToDraw)
    : juce::Button (kindToDraw == Kind::close ? "close" : "minimise"),
      kind (kindToDraw)
{
    // The title bar's buttons stay out of the Tab order (JUCE's window takes them out; Ctrl+Q and the
    // system's own keys close the window); screen readers still name them.
    setTitle (juce::translate (kindToDraw == Kind::close ? "Close" : "Minimise"));
}

void QMTitleBarButton::paintButton (juce::Graphics& g, bool isHighlighted, bool isDown)
{
    using namespace qm::palette;

    const auto active = isEnabled() && (isHighlighted || isDown);
    // A square face centred in the button, a little inside the 32-pixel title bar.
    const auto side = juce::jmin (getWidth(), getHeight()) - 6;
    // A button 32 pixels high and at least as wide gets a face of 26 x 26.
    const auto face = getLocalBounds().withSizeKeepingCentre (side, side);

    if (active && kind == Kind::close)
    {
        g.setColour (isDown ? red.darker (0.3f) : red);
        g.fillRoundedRectangle (face.toFloat(), 4.0f);
    }
    else if (active)
    {
        qm::paintButtonFace (g, face, true, isHighlighted, isDown);
    }

    // The glyph: 10 pixels wide, stroked 1.5 pixels thick.
    const auto glyph = face.toFloat().withSizeKeepingCentre (10.0f, 10.0f);
    juce::Path path;

    if (kind == Kind::close)
    {
        path.startNewSubPath (glyph.getTopLeft());
        path.lineTo (glyph.getBottomRight());
        path.startNewSubPath (glyph.getTopRight());
        path.lineTo (glyph.getBottomLeft());
    }
    else
    {
        path.startNewSubPath (glyph.getX(), glyph.getCentreY());
        path.lineTo (glyph.getRight(), glyph.getCentreY());
    }

    // The tests run in order: active already implies enabled and the close button is dealt with
    // before it, so the accent is left for the minimise button alone, matching the border of its
    // face.
    const auto glyphColour = ! isEnabled()                   ? textSecondary.withAlpha ((juce::uint8) 102)
                             : active && kind == Kind::close ? qm::palette::text
                             : active                        ? accent
                                                             : textSecondary;
    g.setColour (glyphColour);
    g.strokePath (path, juce::PathStrokeType (1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::rounded));
}
