// quillmar-render: runs the application's engine over WAV files.
#include "QMRender.h"

#include <iostream>

int main (int argc, char* argv[])
{
    std::vector<std::string> args (argv + 1, argv + argc);
    qm::render::Options options;
    std::string error, summary;

    if (! qm::render::parseArguments (args, options, error))
    {
        std::cerr << "quillmar-render: " << error << "\n" << qm::render::usage() << "\n";
        return qm::render::usageError;
    }

    const int code = qm::render::renderFile (options, summary, error);
    if (code != qm::render::success)
    {
        std::cerr << "quillmar-render: " << error << "\n";
        return code;
    }

    std::cout << summary << "\n";
    return 0;
}
