// Build-time host tool: writes a C++ source that defines a byte array with the contents of a file.
//
//   qm-embed-binary INPUT OUTPUT.cpp NAMESPACE SYMBOL
//
// defines  extern const unsigned char SYMBOL[];  and  extern const unsigned long long SYMBOL_size;
// inside NAMESPACE. The bytes are written as one string literal of octal escapes (fast to compile);
// the literal's terminating zero is not counted in the size.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main (int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf (stderr, "usage: qm-embed-binary INPUT OUTPUT.cpp NAMESPACE SYMBOL\n");
        return 2;
    }

    std::ifstream in (argv[1], std::ios::binary);
    if (! in)
    {
        std::fprintf (stderr, "qm-embed-binary: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

    std::string text;
    text.reserve (bytes.size() * 4 + 4096);
    text += "// Generated from ";
    text += argv[1];
    text += "; do not edit.\nnamespace ";
    text += argv[3];
    text += "\n{\nextern const unsigned char ";
    text += argv[4];
    text += "[];\nextern const unsigned long long ";
    text += argv[4];
    text += "_size;\nconst unsigned char ";
    text += argv[4];
    text += "[] =\n\"";

    char escape[8];
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        std::snprintf (escape, sizeof (escape), "\\%03o", (unsigned) bytes[i]);
        text += escape;
        if (i % 64 == 63 && i + 1 < bytes.size())
            text += "\"\n\"";
    }

    text += "\";\nconst unsigned long long ";
    text += argv[4];
    text += "_size = " + std::to_string (bytes.size()) + "ull;\n}\n";

    std::ofstream out (argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
