/*
 * Expands to the platform's program entry point, which runs QMStandaloneApp.
 */
#include "QMStandaloneApp.h"

START_JUCE_APPLICATION (QMStandaloneApp)
