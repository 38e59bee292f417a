#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The application's look: JUCE's dark V4 scheme with the palette's colours, plain fonts of fixed
    heights for combo boxes and popup menus, a flat combo box and the check-lg icon as tick. The main
    window's own title bar and the message boxes that JUCE draws itself (where the platform has none)
    are drawn in the palette too.

    When a CJK translation table is installed, the default sans-serif typeface becomes one that has
    the script's glyphs (see qm::getInterfaceTypefaceName). Message thread. */
class QMLookAndFeel : public juce::LookAndFeel_V4
{
public:
    /** Heights in pixels of the combo box text and the popup menu items. */
    QMLookAndFeel (float comboBoxFontHeight, float popupMenuFontHeight);

    /** The default sans-serif font becomes the CJK face of the installed table when JUCE cannot name one. */
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    juce::Path getTickShape (float height) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override;
    void drawComboBox (juce::Graphics& g,
                       int width,
                       int height,
                       bool isButtonDown,
                       int buttonX,
                       int buttonY,
                       int buttonW,
                       int buttonH,
                       juce::ComboBox& box) override;

    /** A title bar drawn by JUCE: the list's dark background with an outline along its bottom edge. The
        window's name is left out: it names the window for the system (task bar, screen readers), while
        the bar shows the window's own children. */
    void drawDocumentWindowTitleBar (juce::DocumentWindow& window,
                                     juce::Graphics& g,
                                     int width,
                                     int height,
                                     int titleSpaceX,
                                     int titleSpaceW,
                                     const juce::Image* icon,
                                     bool drawTitleTextOnLeft) override;

    /** QMTitleBarButton for minimise and close; JUCE's own button for anything else. */
    juce::Button* createDocumentWindowButton (int buttonType) override;

    /** JUCE's message box layout on the palette's background, with an amber warning sign or a blue
        info or question sign. */
    void drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea, juce::TextLayout& layout) override;

    /** The keyboard focus ring of every control: a 2-pixel rounded outline in the palette's accent
        just inside the control's bounds. */
    std::unique_ptr<juce::FocusOutline> createFocusOutlineForComponent (juce::Component& component) override;

    /** Text buttons (those of the message boxes) take the face of QMButton. */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour, bool isHighlighted, bool isDown) override;

private:
    float comboBoxFontHeight;
    float popupMenuFontHeight;
    juce::Path tickPath;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMLookAndFeel)
};
