// The parser's reading rules, in-process: both value forms, short names,
// "--", optional values, and what a bad line reports.
#include <tavro/CommandLine.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cli = tavro::cli;

// Runs the command line parser on argument lists built in memory and compares what it read with
// plain strings. Parse drives the parser to its end or first error and collects the result in a
// Parsed, which the tests then inspect. The ids start at 1 and appear as numbers in the expected
// strings, so 4=f.bit is the output option; reordering them breaks those strings.
enum { kPort = 1, kTrace, kQuiet, kOut };
// The last member is the short name. Entries that leave it out have none, so -o works while -x is
// unknown.
const cli::Option kOptions[] = {{"port", cli::Arg::kRequired, kPort},
                                {"trace", cli::Arg::kOptional, kTrace},
                                {"quiet", cli::Arg::kNone, kQuiet},
                                {"output", cli::Arg::kRequired, kOut, 'o'}};

struct Parsed {
    std::vector<std::string> seen; // "id=value" per option, in order
    std::vector<std::string> positionals;
    std::string error;
    bool stopped = false;
};

Parsed Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    Parsed p;
    // The parser keeps a pointer to p.error, so p is declared first and outlives it. The program
    // name fills argv[0], which is not read as an argument.
    cli::Parser cmd("prog", "usage\n", static_cast<int>(args.size()), const_cast<char**>(args.data()), kOptions);
    cmd.SetErrorSink(&p.error);
    for (int id; (id = cmd.Next()) != cli::kEnd;) {
        if (id == cli::kStop) {
            p.stopped = true;
            break;
        }
        // v serves the range check alone. What gets recorded is the text as typed, so --port=010
        // is kept as 1=010.
        long long v = 0;
        if (id == kPort && !cmd.Number(0, 65535, v)) {
            p.stopped = true;
            break;
        }
        p.seen.push_back(std::to_string(id) + "=" + (cmd.Value() ? cmd.Value() : "(none)"));
    }
    for (char* s : cmd.Positionals())
        p.positionals.push_back(s);
    return p;
}

TEST(CommandLine, ReadsBothValueFormsShortNamesAndPositionals) {
    // After the bare -- even a known option name is positional, so the last --port needs no value.
    // Positionals may also stand between options, as host does.
    Parsed p = Parse({"--port", "2009", "--port=2010", "-o", "f.bit", "host", "--quiet", "--trace", "--trace=x",
                      "--", "--port"});
    EXPECT_FALSE(p.stopped) << p.error;
    EXPECT_EQ(p.seen, (std::vector<std::string>{"1=2009", "1=2010", "4=f.bit", "3=(none)", "2=(none)", "2=x"}));
    EXPECT_EQ(p.positionals, (std::vector<std::string>{"host", "--port"}));
}

TEST(CommandLine, ReportsWhatIsWrongWithTheAllowedRange) {
    // 65536 is one above the limit. In the separate form -1 is taken as the value of --port, not
    // as a short option, and an empty value after = differs from a missing one.
    const struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--port"}, "--port needs a value"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--port=65536"}, "--port takes a number from 0 to 65535, not '65536'"},
        {{"--port", "-1"}, "--port takes a number from 0 to 65535, not '-1'"},
        {{"--port", "20x9"}, "--port takes a number from 0 to 65535, not '20x9'"},
        {{"--port="}, "--port takes a number from 0 to 65535, not ''"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.args);
        EXPECT_TRUE(p.stopped) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
    // Hexadecimal with 0x; a leading zero is decimal, not octal.
    EXPECT_EQ(Parse({"--port=0x7D9"}).error, "");
    EXPECT_EQ(Parse({"--port=010"}).seen, std::vector<std::string>{"1=010"});
}

} // namespace
