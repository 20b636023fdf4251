// A program's output or a log as lines, without the carriage returns of
// Windows' text mode.
#ifndef TAVRO_TESTS_WINDOWS_TEXTLINES_H
#define TAVRO_TESTS_WINDOWS_TEXTLINES_H

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace tavro::test {

inline std::vector<std::string> Lines(std::string strText) {
    strText.erase(std::remove(strText.begin(), strText.end(), '\r'), strText.end());
    std::vector<std::string> lines;
    std::stringstream ss(strText);
    for (std::string s; std::getline(ss, s);)
        lines.push_back(s);
    return lines;
}

} // namespace tavro::test

#endif
