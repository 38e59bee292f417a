// quillmar-render: runs the application's engine over audio files.
#include "QMRender.h"

#include "platform/QMPlatform.h"

#include <iostream>

int main (int argc, char* argv[])
{
    qm::platform::setStandardStreamsBinary();
    qm::platform::installRemovalOnTermination(); // no temporary file outlives SIGINT or SIGTERM
    const std::vector<std::string> args (argv + 1, argv + argc);
    return qm::render::runCommandLine (args, std::cout, std::cerr, qm::platform::standardErrorIsTerminal());
}
