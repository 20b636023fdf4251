// Options of the boards the emulator tests start. The suites run once as the
// board serves requests by default and once more (a second CTest entry) with
// QDN8_TEST_PIPE_ORDER set, whose value goes to the emulator's --pipe-order:
// a board that serves transfers in flight on different pipes in another
// order, so that a test fails if the library relies on more order than the
// device layer promises.
#ifndef TAVRO_TESTS_BOARDLIB_EMULATORARGS_H
#define TAVRO_TESTS_BOARDLIB_EMULATORARGS_H

#include <cstdlib>
#include <string>
#include <vector>

namespace qdn8test {

inline std::vector<std::string> BoardArgs(std::vector<std::string> args = {}) {
    const char* order = std::getenv("QDN8_TEST_PIPE_ORDER");
    if (order != nullptr && order[0] != '\0')
        args.push_back(std::string("--pipe-order=") + order);
    return args;
}

} // namespace qdn8test

#endif
