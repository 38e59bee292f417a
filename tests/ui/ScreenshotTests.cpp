#include "QMAudioProcessorEditor.h"
#include "QMEditor.h"
#include "QMLocalisation.h"
#include "QMLookAndFeel.h"
#include "ScreenshotChild.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace
{
const char* const screenshotNames[] = { "editor-en.png", "diagnostic-editor-en.png", "editor-ja.png", "diagnostic-editor-ja.png" };

// Shows the editor in a window of its own for a moment (its timers run), then writes what it shows.
bool shoot (juce::Component& editor, const juce::File& file)
{
    editor.setTopLeftPosition (40, 40);
    editor.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    editor.setVisible (true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (400);

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    editor.removeFromDesktop();

    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;
    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
    {
        std::cerr << "could not write " << file.getFullPathName() << "\n";
        return false;
    }
    return true;
}

struct ServerProcess
{
    juce::ChildProcess process;
    ~ServerProcess()
    {
        // By the process id it was started with.
        process.kill();
        process.waitForProcessToFinish (5000);
    }
};
} // namespace

int qm::test::runScreenshotChild (const char* folderPath)
{
    juce::ScopedJuceInitialiser_GUI juce;

    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        std::cerr << "no X display\n";
        return 2;
    }

    const juce::File folder (juce::String::fromUTF8 (folderPath));
    folder.createDirectory();
    auto ok = true;

    for (const auto& [table, suffix] : { std::pair { qm::TranslationTable::none, "en" }, std::pair { qm::TranslationTable::japanese, "ja" } })
    {
        // As the application starts: translations first, then its default look and feel.
        qm::installTranslationTable (table);
        QMLookAndFeel lookAndFeel (15.0f, 15.0f);
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

        auto processor = qm::test::makeProcessor();
        processor->setChannelNames ("Mic 1", "Main L");

        // Some signal for the spectrum and the meters: speech-like harmonics of 180 Hz.
        qm::test::feed (*processor, 4096, [] (int i)
                        {
            auto x = 0.0f;
            for (int h = 1; h <= 12; ++h)
                x += 0.3f / (float) h * std::sin (juce::MathConstants<float>::twoPi * 180.0f * (float) h * (float) i / 48000.0f);
            return x; });
        processor->inputPeak = 0.7f;
        processor->outputPeak = 0.3f;

        {
            QMEditor editor (*processor);
            ok = shoot (editor, folder.getChildFile (juce::String ("editor-") + suffix + ".png")) && ok;
        }
        {
            QMAudioProcessorEditor editor (*processor);
            ok = shoot (editor, folder.getChildFile (juce::String ("diagnostic-editor-") + suffix + ".png")) && ok;
        }

        if (table == qm::TranslationTable::japanese)
        {
            // Every text on those screens must have its glyphs in the typeface that drew it.
            juce::String shown;
            for (auto* key : { "Bypassed", "Engaged", "Input", "Output", "Full", "Lite", "Model", "input", "mask", "bypassed", "Bypass", "Amount", "About", "Close", "Version" })
                shown += juce::translate (key);

            const auto missing = qm::test::findMissingGlyphs (shown);
            if (missing.isNotEmpty() || ! shown.containsChar (0x5165)) // 入
            {
                std::cerr << "missing glyphs in the Japanese screenshots: " << missing.toStdString() << "\n";
                ok = false;
            }
        }

        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    qm::installTranslationTable (qm::TranslationTable::none);
    return ok ? 0 : 1;
}

// Linux only: the editors on a private X server.
#if JUCE_LINUX
TEST (Screenshots, EditorsInEnglishAndJapaneseUnderXvfb)
{
    const juce::File xvfb ("/usr/bin/Xvfb");
    ASSERT_TRUE (xvfb.existsAsFile()) << "Xvfb is missing: run scripts/bootstrap";

    // The first free display from :90 up, away from :0, where JUCE processes without DISPLAY connect.
    // Xvfb writes the number on stdout once it accepts clients, or exits if the display is taken.
    // -noreset keeps the atoms interned below after their client has gone.
    ServerProcess server;
    juce::String display;
    for (int number = 90; number < 190 && display.isEmpty(); ++number)
    {
        ASSERT_TRUE (server.process.start (juce::StringArray { xvfb.getFullPathName(), ":" + juce::String (number), "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset" },
                                           juce::ChildProcess::wantStdOut));
        char c = 0;
        while (server.process.readProcessOutput (&c, 1) == 1 && c != '\n')
            display += c;
        if (display.isEmpty())
            server.process.waitForProcessToFinish (5000);
    }
    ASSERT_TRUE (display.isNotEmpty() && display.containsOnly ("0123456789")) << "Xvfb did not start: " << display;

    // A bare server without a window manager lacks the window-manager atoms that JUCE uses unchecked
    // when it creates a window (WM_PROTOCOLS among them); xprop interns them by naming them.
    for (auto* atom : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE" })
    {
        juce::ChildProcess xprop;
        ASSERT_TRUE (xprop.start (juce::StringArray { "xprop", "-display", ":" + display, "-root", "-f", juce::String ("_QM_") + atom, "32a", "-set", juce::String ("_QM_") + atom, atom }))
            << "xprop is missing: run scripts/bootstrap";
        ASSERT_TRUE (xprop.waitForProcessToFinish (10000));
        ASSERT_EQ (xprop.getExitCode(), 0u);
    }

    const juce::File folder (QM_UI_SCREENSHOT_DIR);
    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { "/usr/bin/env",
                                                  "DISPLAY=:" + display,
                                                  juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                                  qm::test::screenshotChildFlag,
                                                  folder.getFullPathName() },
                              juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (child.waitForProcessToFinish (120000)) << output;
    EXPECT_EQ (child.getExitCode(), 0u) << output;

    for (auto* name : screenshotNames)
    {
        SCOPED_TRACE (name);
        const auto image = juce::ImageFileFormat::loadFrom (folder.getChildFile (name));
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), 420);
        EXPECT_EQ (image.getHeight(), 380);
        EXPECT_TRUE (qm::test::near (image.getPixelAt (2, 2), qm::palette::background));
    }
}
#endif
