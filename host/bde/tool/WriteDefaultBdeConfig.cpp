// Writes the default BDE configuration file to the name given: the build places it as BDE/idapi32.cfg beside
// the programs.

#include <cstdio>
#include <exception>

#include "host/bde/BdeConfigFile.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    try {
        host::TBdeConfigFile::Default().Save(argv[1]);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
