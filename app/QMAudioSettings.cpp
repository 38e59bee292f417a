/*
 * Fills five choosers from the device manager and writes each choice straight back to it. For
 * devices, rates and sizes a handler copies the manager's current set-up, changes the fields it is
 * about and hands it to applySetup, which keeps the error and calls refresh. That rebuilds the
 * panel from what the manager then holds, not from what was clicked, and the manager's own change
 * messages lead to the same place. The updating flag holds handlers and change messages back while
 * the choosers are being filled. Positions in the rate and size choosers match sampleRates and
 * bufferSizes, which turn a selection back into a number.
 */
#include "QMAudioSettings.h"

#include "QMJuceCompat.h"
#include "QMKeyboardFocus.h"
#include "QMPalette.h"

namespace
{
const juce::Colour errorColour { 0xfffa8072 };

// Item IDs are the position in names plus 1, because ComboBox keeps ID 0 for "nothing selected". A
// blank name gets no item but still uses up its ID: { "A", "", "B" } gives the IDs 1 and 3, and a
// current name of "B" selects 3.
void fillChooser (juce::ComboBox& box, const juce::StringArray& names, const juce::String& current)
{
    box.clear (juce::dontSendNotification);

    for (int i = 0; i < names.size(); ++i)
        if (names[i].isNotEmpty())
            box.addItem (names[i], i + 1);

    // A name that is not in the list gives index -1 and so ID 0, which leaves nothing selected.
    // The test for an empty current name keeps it from matching a blank entry, which has no item.
    // Without a notification, filling does not look like a choice by the user.
    const auto index = names.indexOf (current);
    box.setSelectedId (current.isNotEmpty() && index >= 0 ? index + 1 : 0, juce::dontSendNotification);
}
} // namespace

QMAudioSettings::QMAudioSettings (juce::AudioDeviceManager& manager)
    : deviceManager (manager),
      closeButton ("Close")
{
    // The choosers only refer to lookAndFeel, which this panel owns, so the destructor has to
    // detach them again.
    for (auto* box : { &deviceTypeBox, &inputDeviceBox, &outputDeviceBox, &sampleRateBox, &bufferSizeBox })
    {
        box->setLookAndFeel (&lookAndFeel);
        addAndMakeVisible (*box);
    }

    const std::pair<juce::Label*, const char*> captions[] = { { &deviceTypeLabel, "Device Type" },
                                                              { &inputDeviceLabel, "Input Device" },
                                                              { &outputDeviceLabel, "Output Device" },
                                                              { &sampleRateLabel, "Sample Rate" },
                                                              { &bufferSizeLabel, "Buffer Size" },
                                                              { &errorLabel, "" } };

    const std::pair<juce::Label*, juce::ComboBox*> captioned[] = { { &deviceTypeLabel, &deviceTypeBox },
                                                                   { &inputDeviceLabel, &inputDeviceBox },
                                                                   { &outputDeviceLabel, &outputDeviceBox },
                                                                   { &sampleRateLabel, &sampleRateBox },
                                                                   { &bufferSizeLabel, &bufferSizeBox } };

    for (auto& [label, text] : captions)
    {
        label->setText (*text != 0 ? juce::translate (text) : juce::String(), juce::dontSendNotification);
        label->setJustificationType (juce::Justification::centredLeft);
        label->setFont (qm::makeFont (15.0f));
        label->setColour (juce::Label::textColourId, label == &errorLabel ? errorColour : qm::palette::textSecondary);
        addAndMakeVisible (*label);
    }

    // Screen readers name each chooser by its caption, which they then need not read on its own.
    for (auto& [label, box] : captioned)
    {
        // Reads the translated text that the loop before has set, so the two loops cannot change
        // places.
        box->setTitle (label->getText());
        label->setAccessible (false);
    }

    // The output chooser is missing here because its caption, title and help text depend on the
    // device type; refresh sets them.
    deviceTypeBox.setHelpText (juce::translate ("The kind of audio driver that offers the devices."));
    inputDeviceBox.setHelpText (juce::translate ("The audio device the instances read from."));
    sampleRateBox.setHelpText (juce::translate ("The device's sample rate, applied at once."));
    bufferSizeBox.setHelpText (juce::translate ("Samples per audio block, applied at once."));

    closeButton.setButtonText (juce::translate ("Close"));
    qm::makeKeyboardControl (closeButton, closeButton.getButtonText(), juce::translate ("Closes this window."));
    closeButton.onClick = [this]
    {
        // Does nothing when the panel is not inside a DialogWindow.
        if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
            dialog->exitModalState (0);
    };
    addAndMakeVisible (closeButton);

    deviceTypeBox.onChange = [this]
    { deviceTypeChanged(); };
    inputDeviceBox.onChange = [this]
    { deviceChanged (true); };
    outputDeviceBox.onChange = [this]
    { deviceChanged (false); };
    sampleRateBox.onChange = [this]
    { sampleRateChanged(); };
    bufferSizeBox.onChange = [this]
    { bufferSizeChanged(); };

    // The first fill comes after the handlers and the listener are in place, but before the size
    // is set: setSize lays the rows out, and refresh decides which of them are visible.
    deviceManager.addChangeListener (this);
    refresh();
    setSize (480, 358);
}

QMAudioSettings::~QMAudioSettings()
{
    // The manager is only referenced and can outlive this panel; a listener left behind would be
    // called after its destruction.
    deviceManager.removeChangeListener (this);

    // Done while lookAndFeel still exists, so that no chooser refers to it when the members are
    // destroyed.
    for (auto* box : { &deviceTypeBox, &inputDeviceBox, &outputDeviceBox, &sampleRateBox, &bufferSizeBox })
        box->setLookAndFeel (nullptr);
}

// One decimal in every case: 44100 gives "44.1 kHz", 48000 gives "48.0 kHz".
juce::String QMAudioSettings::rateItemText (double rate)
{
    return juce::String (rate / 1000.0, 1) + " kHz";
}

// The duration is size * 1000 / rate, so 512 samples at 48000 Hz read "10.67 ms". The rate must
// not be 0; refresh puts in 48000 when the set-up has none.
juce::String QMAudioSettings::sizeItemText (int size, double rate)
{
    // The separator is not ASCII, so its bytes are marked as UTF-8 instead of being passed to
    // juce::String as a plain literal.
    return juce::String (size) + " samples" + juce::String (juce::CharPointer_UTF8 ("  \xe2\x80\xa2  "))
           + juce::String ((double) size * 1000.0 / rate, 2) + " ms";
}

// The manager gives the current type as a name only, so the object is looked up by that name. The
// result is null when no available type matches, and it stays the manager's property.
juce::AudioIODeviceType* QMAudioSettings::findCurrentType() const
{
    const auto current = deviceManager.getCurrentAudioDeviceType();

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == current)
            return type;

    return nullptr;
}

void QMAudioSettings::refresh()
{
    // Puts the earlier value back on leaving the function. While it is true, the chooser handlers
    // and changeListenerCallback return without acting.
    const juce::ScopedValueSetter<bool> fillingChoosers (updating, true);
    const auto setup = deviceManager.getAudioDeviceSetup();

    // Device types.
    const auto& types = deviceManager.getAvailableDeviceTypes();
    juce::StringArray typeNames;

    for (auto* type : types)
        typeNames.add (type->getTypeName());

    fillChooser (deviceTypeBox, typeNames, deviceManager.getCurrentAudioDeviceType());
    // With one type there is nothing to choose. resized skips hidden rows, so the others move up.
    const bool severalTypes = types.size() > 1;
    deviceTypeLabel.setVisible (severalTypes);
    deviceTypeBox.setVisible (severalTypes);

    // Devices of the current type.
    auto* type = findCurrentType();
    // A type without separate lists is served by the output chooser alone, captioned "Device".
    // deviceChanged makes the same distinction when it reads the names back.
    const bool separate = type != nullptr && type->hasSeparateInputsAndOutputs();
    inputDeviceLabel.setVisible (separate);
    inputDeviceBox.setVisible (separate);
    outputDeviceLabel.setText (juce::translate (separate ? "Output Device" : "Device"), juce::dontSendNotification);
    outputDeviceBox.setTitle (outputDeviceLabel.getText());
    outputDeviceBox.setHelpText (juce::translate (separate ? "The audio device the instances write to." : "The audio device the instances read from and write to."));

    if (type != nullptr)
    {
        // JUCE wants a scan before the names are asked for. Scanning on each refresh also picks up
        // devices connected since the last one.
        type->scanForDevices();
        fillChooser (outputDeviceBox, type->getDeviceNames (false), setup.outputDeviceName);

        if (separate)
            fillChooser (inputDeviceBox, type->getDeviceNames (true), setup.inputDeviceName);
    }
    else
    {
        outputDeviceBox.clear (juce::dontSendNotification);
        inputDeviceBox.clear (juce::dontSendNotification);
    }

    // Rates and sizes of the open device.
    sampleRates.clearQuick();
    bufferSizes.clearQuick();
    sampleRateBox.clear (juce::dontSendNotification);
    bufferSizeBox.clear (juce::dontSendNotification);

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        // Walks candidateRates and not the device's own list, which fixes the order and drops
        // other rates: a device with 192000, 48000 and 44100 Hz gets 44.1 and then 48 kHz.
        const auto available = device->getAvailableSampleRates();

        for (auto rate : candidateRates)
            if (available.contains (rate))
                sampleRates.add (rate);

        for (auto size : device->getAvailableBufferSizes())
            if (size <= largestBufferSize)
                bufferSizes.add (size);
    }

    // Each entry gets an item, with no gaps, so the selected item's index is also the index into
    // sampleRates. The sizes below work the same way.
    for (int i = 0; i < sampleRates.size(); ++i)
        sampleRateBox.addItem (rateItemText (sampleRates[i]), i + 1);

    // Used only for the milliseconds shown beside each size; the fallback avoids a division by
    // zero when the set-up has no rate.
    const auto rate = setup.sampleRate > 0.0 ? setup.sampleRate : 48000.0;

    for (int i = 0; i < bufferSizes.size(); ++i)
        bufferSizeBox.addItem (sizeItemText (bufferSizes[i], rate), i + 1);

    // indexOf gives -1 for a value that is not offered, and -1 + 1 is the "nothing selected" ID. A
    // device running at 1024 samples therefore shows an empty size chooser.
    sampleRateBox.setSelectedId (sampleRates.indexOf (setup.sampleRate) + 1, juce::dontSendNotification);
    bufferSizeBox.setSelectedId (bufferSizes.indexOf (setup.bufferSize) + 1, juce::dontSendNotification);

    // The device manager's last error if there is one, else what to do when no device is open.
    const auto noDevice = deviceManager.getCurrentAudioDevice() == nullptr;
    const auto hasDevices = outputDeviceBox.getNumItems() > 0 || inputDeviceBox.getNumItems() > 0;
    // A device is chosen when the set-up names one, or the choice that was last made or restored does
    // (the device manager forgets the names of a device that failed to open, but not the choice).
    auto chosen = setup.inputDeviceName.isNotEmpty() || setup.outputDeviceName.isNotEmpty();
    if (const auto state = deviceManager.createStateXml())
        chosen = chosen || state->getStringAttribute ("audioInputDeviceName").isNotEmpty()
                 || state->getStringAttribute ("audioOutputDeviceName").isNotEmpty();
    // The error of a set-up applied here goes before the general advice. With a device open and no
    // such error the message is empty, which blanks the line.
    const auto message = lastError.isNotEmpty() ? lastError
                         : noDevice             ? noDeviceMessage (hasDevices, severalTypes, chosen)
                                                : juce::String();
    // refresh runs often, so an unchanged message is neither set nor announced again.
    if (message != errorLabel.getText())
    {
        errorLabel.setText (message, juce::dontSendNotification);

        // Shown in a line the user may not be looking at: say it.
        if (message.isNotEmpty())
            juce::AccessibilityHandler::postAnnouncement (message, juce::AccessibilityHandler::AnnouncementPriority::high);
    }

    // Rows may have been shown or hidden without a change of size, which alone would not lay them
    // out again.
    resized();
}

// severalTypes matters only when the type lists no device, deviceChosen only when it lists some.
// For example (true, true, false) asks to choose a device, and (false, true, true) suggests
// another type.
juce::String QMAudioSettings::noDeviceMessage (bool typeHasDevices, bool severalTypes, bool deviceChosen)
{
    // Nothing chosen yet (a first start): nothing failed either.
    if (typeHasDevices && ! deviceChosen)
        return juce::translate ("Choose an audio device");

    if (typeHasDevices)
        return juce::translate ("The audio device could not be opened. It may be in use by another program: close that program, or choose another device.");

    if (severalTypes)
        return juce::translate ("No audio device of this type was found. Choose another device type, or connect an audio interface.");

    return juce::translate ("No audio device was found. Connect an audio interface, then open this window again.");
}

// Also brings in changes made outside this panel, such as the message QMDeviceWatch::lose sends
// through its manager after closing a device.
void QMAudioSettings::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager && ! updating)
        refresh();
}

// Goes to the manager directly and not through applySetup; the choosers follow when the manager's
// change message arrives.
void QMAudioSettings::deviceTypeChanged()
{
    if (updating || deviceTypeBox.getSelectedId() <= 0)
        return;

    // A type change reports no error: the type opens its default device, or none.
    deviceManager.setCurrentAudioDeviceType (deviceTypeBox.getText(), true);
}

void QMAudioSettings::applySetup (const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    // An empty error clears the line.
    lastError = deviceManager.setAudioDeviceSetup (setup, true);
    // Called directly, so that the error shows at once and does not depend on a change message.
    refresh();
}

void QMAudioSettings::deviceChanged (bool isInput)
{
    if (updating)
        return;

    // Starting from the complete current set-up keeps the rate, the buffer size and the other
    // side's channels as they are.
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = outputDeviceBox.getText();

    // Without separate lists the one chosen name goes into both fields, so choosing "A" opens "A"
    // for input and for output.
    auto* type = findCurrentType();
    setup.inputDeviceName = type != nullptr && type->hasSeparateInputsAndOutputs() ? inputDeviceBox.getText()
                                                                                   : setup.outputDeviceName;

    // The new device starts from its default channels on the changed side; the host then opens the
    // channels its instances are assigned to.
    if (isInput)
        setup.useDefaultInputChannels = true;
    else
        setup.useDefaultOutputChannels = true;

    applySetup (setup);
}

void QMAudioSettings::sampleRateChanged()
{
    // The index is -1 when nothing is selected, which the range check below rejects.
    const auto index = sampleRateBox.getSelectedItemIndex();

    if (updating || ! juce::isPositiveAndBelow (index, sampleRates.size()))
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.sampleRate = sampleRates[index];
    applySetup (setup);
}

void QMAudioSettings::bufferSizeChanged()
{
    const auto index = bufferSizeBox.getSelectedItemIndex();

    if (updating || ! juce::isPositiveAndBelow (index, bufferSizes.size()))
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = bufferSizes[index];
    applySetup (setup);
}

// remaining is the height still to be given out. Each part takes at most that much, so in a small
// window the later rows shrink to nothing and never get a negative height.
void QMAudioSettings::resized()
{
    const auto aw = juce::jmax (getWidth() - 48, 0);
    auto remaining = juce::jmax (getHeight() - 36, 0);
    auto y = 18;

    // Close is placed first, at the bottom, so it keeps its height when the rows run short. At 480
    // by 358, aw is 432 and the button sits at x = 206, y = 312.
    const auto closeHeight = juce::jmin (remaining, 28);
    closeButton.setBounds (24 + (aw - 68) / 2, 18 + remaining - closeHeight, 68, closeHeight);
    remaining -= closeHeight;
    remaining -= juce::jmin (remaining, 14);

    const auto captionWidth = juce::jmin (130, aw);
    const std::pair<juce::Label*, juce::ComboBox*> rows[] = { { &deviceTypeLabel, &deviceTypeBox },
                                                              { &inputDeviceLabel, &inputDeviceBox },
                                                              { &outputDeviceLabel, &outputDeviceBox },
                                                              { &sampleRateLabel, &sampleRateBox },
                                                              { &bufferSizeLabel, &bufferSizeBox } };

    for (auto& [label, box] : rows)
    {
        if (! box->isVisible())
            continue;

        const auto rh = juce::jmin (34, remaining);
        label->setBounds (24, y, captionWidth, rh);
        box->setBounds (24 + captionWidth, y, aw - captionWidth, rh);
        y += rh;
        remaining -= rh;
        const auto gap = juce::jmin (12, remaining);
        y += gap;
        remaining -= gap;
    }

    // Takes what the rows leave. At a height of 358, 322 less the button and its gap is 280; five
    // rows of 34 + 12 use 230, so 50 remain and the line gets its full 34.
    errorLabel.setBounds (24, y, aw, juce::jmin (34, remaining));
}
