// The command line of every program of the kit, read the same way:
//   --name VALUE and --name=VALUE; -x VALUE for the few short names;
//   "--" ends the options; everything else is a positional argument;
//   --help prints the program's usage on standard output, --version the kit's
//   version, and both end the program with 0;
//   anything unknown, a missing or unexpected value, or a number out of range
//   is reported on standard error as "<program>: <what is wrong>" followed by
//   "Try '<program> --help'.", and ends the program with kExitUsage.
//
// A program walks its options like getopt_long:
//   tavro::cli::Parser cli("prog", kUsage, argc, argv, kOptions);
//   for (int id; (id = cli.Next()) != tavro::cli::kEnd;) {
//       switch (id) {
//       case kPort: if (!cli.Number(0, 65535, port)) return cli.ExitCode(); break;
//       case tavro::cli::kStop: return cli.ExitCode();
//       }
//   }
// Not thread-safe; one parser per command line.
#ifndef TAVRO_CLI_COMMANDLINE_H
#define TAVRO_CLI_COMMANDLINE_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavro::cli {

enum class Arg { kNone, kRequired, kOptional };

struct Option {
    const char* name; // long name without the dashes
    Arg arg;
    int id;             // what Next() returns for it; keep it above 0
    char shortName = 0; // -x, or 0 for none
};

constexpr int kEnd = -1;  // all options read
constexpr int kStop = -2; // end the program now with ExitCode()
constexpr int kExitUsage = 2;

// The kit's version text, "<program> (TAVRO co-emulation kit) <version>".
std::string VersionLine(const char* szProgram);

class Parser {
  public:
    Parser(const char* szProgram, const char* szUsage, int argc, char** argv, const Option* pOptions,
           std::size_t nOptions);
    template <std::size_t N>
    Parser(const char* szProgram, const char* szUsage, int argc, char** argv, const Option (&options)[N])
        : Parser(szProgram, szUsage, argc, argv, options, N) {}

    // The id of the next option, kEnd, or kStop (--help or --version
    // answered, or a bad option reported).
    int Next();
    // The current option's value: null for Arg::kNone and for an
    // Arg::kOptional option given without "=VALUE".
    const char* Value() const { return m_szValue; }
    // The current option as the user wrote its name ("--port", "-o").
    const std::string& Spelling() const { return m_strSpelling; }

    // The current value as an integer (decimal, or hexadecimal with 0x) within
    // [lo, hi]; false with the allowed range reported otherwise.
    bool Number(long long lo, long long hi, long long& out);
    template <typename T> bool Number(long long lo, long long hi, T& out) {
        long long v = 0;
        if (!Number(lo, hi, v))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    // The same for a positional argument, named szWhat in the message.
    bool Number(const char* szWhat, const char* szText, long long lo, long long hi, long long& out);
    // A positional argument as a number of the C locale's strtod form,
    // finite and above 0.
    bool Positive(const char* szWhat, const char* szText, double& out);
    // Unsigned counterpart, for ranges beyond long long.
    bool Unsigned(unsigned long long lo, unsigned long long hi, unsigned long long& out);
    // The index of the current value among the choices; false with the
    // choices reported otherwise.
    bool Choice(std::initializer_list<const char*> choices, int& index);
    // The current value has at most nMax characters.
    bool MaxLength(std::size_t nMax);
    // Reports a bad command line (the program's own checks); returns kExitUsage.
    int Fail(const std::string& strWhat);
    // From now on a bad command line is not printed but kept in *pText (what
    // is wrong, without the program's name), for callers that report it
    // themselves. Null: printed again.
    void SetErrorSink(std::string* pText) { m_pErrorSink = pText; }

    // Arguments that are not options, in order (after Next() returned kEnd).
    const std::vector<char*>& Positionals() const { return m_Positionals; }
    // Fails unless there are between nMin and nMax positional arguments.
    bool PositionalCount(std::size_t nMin, std::size_t nMax);
    int ExitCode() const { return m_nExit; }
    const char* Program() const { return m_szProgram; }

  private:
    const Option* Find(const std::string& strName) const;
    const Option* FindShort(char c) const;
    int Stop(int nExit);

    const char* m_szProgram;
    const char* m_szUsage;
    int m_nArgc;
    char** m_pArgv;
    const Option* m_pOptions;
    std::size_t m_nOptions;
    int m_nNext = 1;
    bool m_bOptionsEnded = false;
    const char* m_szValue = nullptr;
    std::string m_strSpelling;
    std::vector<char*> m_Positionals;
    int m_nExit = 0;
    std::string* m_pErrorSink = nullptr;
};

// For programs whose options another library reads (Google Benchmark's
// --benchmark_*): true, with the version printed, when the line asks for
// --version.
bool AnswerVersion(const char* szProgram, int argc, char** argv);

// The whole command line of a program that takes one optional count and no
// options of its own ("prog [COUNT]"): -1 to go on with out (nDefault when
// not given), else the exit code to end with.
int ParseOptionalCount(const char* szProgram, const char* szUsage, int argc, char** argv, const char* szWhat,
                       long long lo, long long hi, long long nDefault, long long& out);

} // namespace tavro::cli

#endif
