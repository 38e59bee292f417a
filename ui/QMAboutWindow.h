#pragma once

#include "QMButtons.h"
#include "QMLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** Content of the About dialog: product name, version, maker and a link to the maker's site.
    Message thread. */
class QMAboutWindow : public juce::Component
{
public:
    /** The application's version as it reports it: the project's version (CMake's PROJECT_VERSION). */
    static constexpr const char* versionString = JUCE_APPLICATION_VERSION_STRING;

    /** The maker's web site, shown and opened by the link: the build setting QM_MAKER_URL. */
    static juce::String getMakerWebAddress();

    QMAboutWindow();
    ~QMAboutWindow() override;

    void resized() override;

    /** Opens a new, non-modal About dialog centred around the given component (may be null) and
        returns at once; the dialog owns its content and deletes itself when closed. */
    static void launch (juce::Component* componentToCentreAround);

private:
    QMLookAndFeel lookAndFeel { 15.0f, 15.0f };
    juce::Label title, version, company;
    juce::HyperlinkButton link;
    QMButton closeButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMAboutWindow)
};
