#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The application's look: JUCE's dark V4 scheme with the palette's colours, plain fonts of fixed
    heights for combo boxes and popup menus, a flat combo box and the check-lg icon as tick.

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

private:
    float comboBoxFontHeight;
    float popupMenuFontHeight;
    juce::Path tickPath;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMLookAndFeel)
};
