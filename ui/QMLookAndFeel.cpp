/*
 * Gives JUCE's stock widgets the application's palette, fonts and shapes. The constructor
 * registers the colours, which the drawing methods mostly look up again through the component
 * being drawn, and caches the tick icon as a path. Typefaces for Chinese, Japanese and Korean text
 * come by two routes: a name set once in the constructor, or a typeface object supplied whenever a
 * font is resolved. The translation table therefore has to be installed before an instance is
 * created.
 */
#include "QMLookAndFeel.h"

#include "QMButtons.h"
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

    // The message boxes that JUCE draws itself, and their buttons.
    setColour (juce::AlertWindow::backgroundColourId, background);
    setColour (juce::AlertWindow::textColourId, text);
    setColour (juce::AlertWindow::outlineColourId, outline);
    setColour (juce::TextButton::textColourOffId, text);
    setColour (juce::TextButton::textColourOnId, text);

    // If the icon cannot be parsed, tickPath stays empty and getTickShape falls back to JUCE's own
    // tick.
    if (auto tick = qm::icons::createDrawable (qm::icons::Icon::check))
        tickPath = tick->getOutlineAsPath();

    // The default typeface has no CJK glyphs; with such a table installed, use one that has them.
    const auto typeface = qm::getInterfaceTypefaceName();
    if (typeface.isNotEmpty())
        setDefaultSansSerifTypefaceName (typeface);
}

// Covers the case where the constructor found no typeface name to set: a font that still asks for
// the default sans-serif gets the typeface loaded for the installed table, in bold if the font is
// bold. Fonts with an explicit typeface name, and tables for which no typeface is returned, take
// JUCE's normal path.
juce::Typeface::Ptr QMLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    if (font.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
        if (auto typeface = qm::getInterfaceTypeface (font.isBold()))
            return typeface;

    return juce::LookAndFeel_V4::getTypefaceForFont (font);
}

juce::Path QMLookAndFeel::getTickShape (float height)
{
    // This is a copy, so the scaling below leaves the cached path untouched for the next call.
    auto path = tickPath.isEmpty() ? juce::LookAndFeel_V4::getTickShape (height) : tickPath;
    // The shape keeps its proportions inside a box twice as wide as it is high. At height 10 the
    // box is 20 x 10, and a square shape would fill 10 x 10 in its middle, from x = 5 to 15.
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
    // The text ends 15 pixels before the right edge, clear of the arrow that drawComboBox puts
    // between 12 and 6 pixels from it. In a box 100 wide the text takes 5 to 85 and the arrow 88
    // to 94; change the two together. Below a width of 20 the label gets zero width, not a
    // negative one.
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
    // The half-pixel inset centres the 1-pixel outline on pixel centres, so it is drawn sharp and
    // stays inside the component.
    const juce::Rectangle<float> face (0.5f, 0.5f, w - 1.0f, h - 1.0f);

    auto faceColour = box.findColour (juce::ComboBox::backgroundColourId);
    if (isButtonDown)
        faceColour = faceColour.brighter (0.1f);

    g.setColour (faceColour);
    g.fillRoundedRectangle (face, 3.0f);

    // Passing true also counts focus held by a child, such as the box's text label while it is
    // being edited.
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

// Paints only the bar and a 1-pixel line along its bottom edge. The title space, icon and text
// position that JUCE passes are ignored, so no window title or icon appears.
void QMLookAndFeel::drawDocumentWindowTitleBar (juce::DocumentWindow&,
                                                juce::Graphics& g,
                                                int width,
                                                int height,
                                                int,
                                                int,
                                                const juce::Image*,
                                                bool)
{
    using namespace qm::palette;

    if (width <= 0 || height <= 0)
        return;

    // The same dark shade as the instance list below it, so that the two read as one frame.
    g.fillAll (background.darker (0.45f));
    g.setColour (outline);
    g.fillRect (0, height - 1, width, 1);
}

// The window takes ownership of the returned button, hence the plain new. Other kinds, such as
// maximise, keep JUCE's button.
juce::Button* QMLookAndFeel::createDocumentWindowButton (int buttonType)
{
    if (buttonType == juce::DocumentWindow::closeButton)
        return new QMTitleBarButton (QMTitleBarButton::Kind::close);

    if (buttonType == juce::DocumentWindow::minimiseButton)
        return new QMTitleBarButton (QMTitleBarButton::Kind::minimise);

    return juce::LookAndFeel_V4::createDocumentWindowButton (buttonType);
}

void QMLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea, juce::TextLayout& layout)
{
    using namespace qm::palette;

    // The geometry is JUCE's (the box lays its text out for it); only the colours are the palette's.
    const auto bounds = alert.getLocalBounds().reduced (1);
    // Looked up through the alert, so a colour set on a single box takes precedence over the one
    // from the constructor.
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), 4.0f);
    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat().reduced (0.5f), 4.0f, 1.0f);

    auto iconSpaceUsed = 0;
    const auto type = alert.getAlertType();

    if (type != juce::MessageBoxIconType::NoIcon)
    {
        // The icon is at most 130 pixels in size. With extra components or more than two buttons
        // it also follows the text: a text area 40 high limits it to 90.
        auto iconSize = juce::jmin (130, bounds.getHeight() + 20);
        if (alert.containsAnyExtraComponents() || alert.getNumButtons() > 2)
            iconSize = juce::jmin (iconSize, textArea.getHeight() + 50);

        // A tenth of the icon hangs over the top left corner: at size 130 it starts at -13, -13
        // and reaches to 117. It runs on behind the text column, which is why it is drawn first
        // and at 40 % opacity.
        const juce::Rectangle<float> iconArea ((float) (iconSize / -10), (float) (iconSize / -10), (float) iconSize, (float) iconSize);
        const auto warning = type == juce::MessageBoxIconType::WarningIcon;
        juce::Path icon;

        if (warning)
        {
            icon.addTriangle (iconArea.getCentreX(), iconArea.getY(), iconArea.getRight(), iconArea.getBottom(), iconArea.getX(), iconArea.getBottom());
            // The corners are rounded before the character is added; afterwards the rounding would
            // deform the character as well.
            icon = icon.createPathWithRoundedCorners (5.0f);
        }
        else
        {
            icon.addEllipse (iconArea);
        }

        // The sign's character is cut out of its shape.
        const auto character = warning ? juce::String ("!") : juce::String (type == juce::MessageBoxIconType::InfoIcon ? "i" : "?");
        juce::GlyphArrangement glyphs;
        glyphs.addFittedText (qm::makeFont (iconArea.getHeight() * 0.9f, juce::Font::bold), character, iconArea.getX(), iconArea.getY(), iconArea.getWidth(), iconArea.getHeight(), juce::Justification::centred, 1);
        glyphs.createPath (icon);
        // createPath has appended the character to the same path. With even-odd filling, the area
        // covered by both shape and character stays empty, whichever way the outlines run.
        icon.setUsingNonZeroWinding (false);

        g.setColour ((warning ? amber : blue).withAlpha (0.4f));
        g.fillPath (icon);
        iconSpaceUsed = 80;
    }

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    // The height leaves out the button row and 20 pixels more, to keep the text above the buttons.
    const juce::Rectangle<int> textBounds (bounds.getX() + iconSpaceUsed, 30, bounds.getWidth(), bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    layout.draw (g, textBounds.toFloat());
}

// The colour JUCE passes is ignored: setting a text button's background colour has no effect here,
// as the face depends only on the enabled, highlighted and pressed states.
void QMLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool isHighlighted, bool isDown)
{
    qm::paintButtonFace (g, button.getLocalBounds(), button.isEnabled(), isHighlighted, isDown);
}

// JUCE asks for this only for components whose focus outline is switched on, which
// makeKeyboardControl and QMFocusKeeper do.
std::unique_ptr<juce::FocusOutline> QMLookAndFeel::createFocusOutlineForComponent (juce::Component&)
{
    struct Ring : public juce::FocusOutline::OutlineWindowProperties
    {
        // The outline is a window of its own, so its bounds are needed in screen coordinates, not
        // in those of the parent.
        juce::Rectangle<int> getOutlineBounds (juce::Component& focused) override { return focused.getScreenBounds(); }

        void drawOutline (juce::Graphics& g, int width, int height) override
        {
            // Inside the bounds, so that a control flush with its parent's edge keeps its whole ring.
            g.setColour (qm::palette::accent);
            // Half of the 2-pixel stroke falls on each side of the path, so an inset of 1 puts its
            // outer edge exactly on the bounds.
            g.drawRoundedRectangle (juce::Rectangle<float> ((float) width, (float) height).reduced (1.0f), 4.0f, 2.0f);
        }
    };

    return std::make_unique<juce::FocusOutline> (std::make_unique<Ring>());
}
