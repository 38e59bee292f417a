#pragma once

namespace qm::test
{
/** Command-line switch that makes ui_tests render the screenshots instead of running the tests. */
inline constexpr const char* screenshotChildFlag = "--render-screenshots";

/** Shows the editors on the X display named by DISPLAY, in English and Japanese, and writes them as
    PNG files into the folder. Returns 0 on success; prints what failed otherwise. */
int runScreenshotChild (const char* folder);
} // namespace qm::test
