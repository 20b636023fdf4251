// The summary line that ends every run in the pane, just before the empty
// line: its figures depend on timing, so tests take it out and check its
// counts apart from the lines around it.
#ifndef CORVANE_TEST_RUNSUMMARY_H
#define CORVANE_TEST_RUNSUMMARY_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Removes the summary (the line before the last) from lines and returns it;
// a failure when that line is not a summary.
inline std::string TakeRunSummary(std::vector<std::string>& lines) {
    const std::string kPrefix = "Run Summary: ";
    if (lines.size() < 2 || lines[lines.size() - 2].compare(0, kPrefix.size(), kPrefix) != 0) {
        ADD_FAILURE() << "no run summary before the last line";
        return std::string();
    }
    std::string strSummary = lines[lines.size() - 2];
    lines.erase(lines.end() - 2);
    return strSummary;
}

#endif
