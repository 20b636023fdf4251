/*
 * Reads a program's command line against a table of options and checks the values found there.
 * Next hands out one option id per call and gathers positional arguments on the way, so
 * PositionalCount is meaningful once Next has returned kEnd. The value checks without a text
 * argument work on the option Next returned last, through m_szValue and m_strSpelling. A failed
 * check goes through Fail, which reports the problem, sets the usage exit code and ends the parse.
 */
#include <tavro/CommandLine.h>
#include <tavro/version.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavro::cli {

std::string VersionLine(const char* szProgram) {
    return std::string(szProgram) + " (TAVRO co-emulation kit) " TAVRO_VERSION;
}

Parser::Parser(const char* szProgram, const char* szUsage, int argc, char** argv, const Option* pOptions,
               std::size_t nOptions)
    : m_szProgram(szProgram), m_szUsage(szUsage), m_nArgc(argc), m_pArgv(argv), m_pOptions(pOptions),
      m_nOptions(nOptions) {}

const Option* Parser::Find(const std::string& strName) const {
    for (std::size_t i = 0; i < m_nOptions; ++i)
        if (strName == m_pOptions[i].name)
            return &m_pOptions[i];
    return nullptr;
}

const Option* Parser::FindShort(char c) const {
    for (std::size_t i = 0; i < m_nOptions; ++i)
        if (m_pOptions[i].shortName != 0 && m_pOptions[i].shortName == c)
            return &m_pOptions[i];
    return nullptr;
}

// Once stopped, a further call of Next returns kEnd, not kStop again, so the caller must act on
// the first kStop.
int Parser::Stop(int nExit) {
    m_nExit = nExit;
    m_nNext = m_nArgc; // nothing more is read
    return kStop;
}

// With an error sink set, the bare text goes there and nothing is printed; the program name and
// the help hint are for stderr alone.
int Parser::Fail(const std::string& strWhat) {
    if (m_pErrorSink)
        *m_pErrorSink = strWhat;
    else
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", m_szProgram, strWhat.c_str(), m_szProgram);
    Stop(kExitUsage);
    return kExitUsage;
}

int Parser::Next() {
    // Cleared so that a value or spelling of the previous option can't be taken for this one's.
    m_szValue = nullptr;
    m_strSpelling.clear();
    while (m_nNext < m_nArgc) {
        char* szArg = m_pArgv[m_nNext++];
        // A lone "-" is a positional, but "-5" is looked up as an option; it counts as a
        // positional after "--".
        if (m_bOptionsEnded || szArg[0] != '-' || szArg[1] == '\0') {
            m_Positionals.push_back(szArg);
            continue;
        }
        if (std::strcmp(szArg, "--") == 0) {
            m_bOptionsEnded = true;
            continue;
        }
        const Option* pOpt = nullptr;
        const char* szInline = nullptr; // "=VALUE" of --name=VALUE
        if (szArg[1] == '-') {
            const char* szEq = std::strchr(szArg + 2, '=');
            // The name ends at the first '=', so "--out=a=b" gives the name "out" and the value
            // "a=b".
            std::string strName = szEq ? std::string(szArg + 2, static_cast<std::size_t>(szEq - (szArg + 2))) : std::string(szArg + 2);
            m_strSpelling = "--" + strName;
            szInline = szEq ? szEq + 1 : nullptr;
            pOpt = Find(strName);
            // The table is searched first, so a program can replace the built-in help and version
            // with its own entries.
            if (!pOpt && strName == "help") {
                std::fputs(m_szUsage, stdout);
                return Stop(0);
            }
            if (!pOpt && strName == "version") {
                std::printf("%s\n", VersionLine(m_szProgram).c_str());
                return Stop(0);
            }
        } else {
            m_strSpelling = std::string(szArg, 2);
            // Short options stand alone: "-n5" and "-ab" are unknown, and a required value comes
            // from the next argument.
            pOpt = szArg[2] == '\0' ? FindShort(szArg[1]) : nullptr;
        }
        if (!pOpt) {
            Fail("unknown option " + m_strSpelling);
            return kStop;
        }
        switch (pOpt->arg) {
        case Arg::kNone:
            if (szInline) {
                Fail(m_strSpelling + " takes no value");
                return kStop;
            }
            break;
        case Arg::kOptional:
            // Stays null for a bare "--name"; the following argument is not consumed, and is read
            // as an argument of its own.
            m_szValue = szInline;
            break;
        case Arg::kRequired:
            if (szInline) {
                m_szValue = szInline;
            } else if (m_nNext < m_nArgc) {
                // Taken whatever it looks like, so "--offset -5" yields "-5", and even "--" would
                // be a value here.
                m_szValue = m_pArgv[m_nNext++];
            } else {
                Fail(m_strSpelling + " needs a value");
                return kStop;
            }
            break;
        }
        return pOpt->id;
    }
    return kEnd;
}

namespace {

// Decimal, or hexadecimal with 0x; a leading zero is not octal.
bool ParseSigned(const char* s, long long& out) {
    // The base is chosen by hand because base 0 would read "010" as 8; here it is 10, while
    // "-0x10" is -16.
    if (!s || !*s)
        return false;
    const char* p = (s[0] == '-' || s[0] == '+') ? s + 1 : s;
    int nBase = (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? 16 : 10;
    if (nBase == 16 && p[2] == '\0')
        return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would make a
    // good number fail.
    errno = 0;
    out = std::strtoll(s, &end, nBase);
    return errno == 0 && *end == '\0' && end != s;
}

std::string Quoted(const char* s) {
    return std::string("'") + (s ? s : "") + "'";
}

} // namespace

bool Parser::Number(long long lo, long long hi, long long& out) {
    return Number(m_strSpelling.c_str(), m_szValue, lo, hi, out);
}

// Both limits are allowed values, and out is written on success alone, so a caller's default
// survives a bad text.
bool Parser::Number(const char* szWhat, const char* szText, long long lo, long long hi, long long& out) {
    long long v = 0;
    if (!ParseSigned(szText, v) || v < lo || v > hi) {
        Fail(std::string(szWhat) + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
             ", not " + Quoted(szText));
        return false;
    }
    out = v;
    return true;
}

bool Parser::Positive(const char* szWhat, const char* szText, double& out) {
    char* end = nullptr;
    double v = szText && *szText ? std::strtod(szText, &end) : 0.0;
    // end is still null for a null or empty text. !(v > 0) also catches NaN, which v <= 0 would
    // let through, and isfinite refuses "inf" and overflow such as "1e999".
    if (!end || *end != '\0' || !(v > 0) || !std::isfinite(v)) {
        Fail(std::string(szWhat) + " takes a number above 0, not " + Quoted(szText));
        return false;
    }
    out = v;
    return true;
}

bool Parser::Unsigned(unsigned long long lo, unsigned long long hi, unsigned long long& out) {
    const char* s = m_szValue;
    // strtoull accepts a sign and wraps: "-1" would become 18446744073709551615, hence the refusal
    // of a leading sign beforehand.
    bool bOk = s && *s && *s != '-' && *s != '+';
    unsigned long long v = 0;
    if (bOk) {
        int nBase = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s[2] != '\0') ? 16 : 10;
        char* end = nullptr;
        errno = 0;
        v = std::strtoull(s, &end, nBase);
        bOk = errno == 0 && *end == '\0' && v >= lo && v <= hi;
    }
    if (!bOk) {
        Fail(m_strSpelling + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
             ", not " + Quoted(s));
        return false;
    }
    out = v;
    return true;
}

// index is the position in the list: with choices "a" and "b", the value "b" gives 1. It is left
// alone when nothing matches.
bool Parser::Choice(std::initializer_list<const char*> choices, int& index) {
    int i = 0;
    std::string strList;
    for (const char* c : choices) {
        if (m_szValue && std::strcmp(m_szValue, c) == 0) {
            index = i;
            return true;
        }
        strList += (i ? ", " : "") + std::string(c);
        ++i;
    }
    Fail(m_strSpelling + " takes one of " + strList + ", not " + Quoted(m_szValue));
    return false;
}

bool Parser::MaxLength(std::size_t nMax) {
    if (m_szValue && std::strlen(m_szValue) <= nMax)
        return true;
    Fail(m_strSpelling + " takes at most " + std::to_string(nMax) + " characters, not " + Quoted(m_szValue));
    return false;
}

// With too many arguments the message names the first surplus one, at index nMax.
bool Parser::PositionalCount(std::size_t nMin, std::size_t nMax) {
    std::size_t n = m_Positionals.size();
    if (n >= nMin && n <= nMax)
        return true;
    if (n > nMax)
        Fail("unexpected argument " + Quoted(m_Positionals[nMax]));
    else
        Fail(nMin == nMax && nMin == 1 ? "one argument expected" : "missing arguments");
    return false;
}

bool AnswerVersion(const char* szProgram, int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", VersionLine(szProgram).c_str());
            return true;
        }
    return false;
}

// Returns -1 when the program should go on, otherwise the exit code to leave with, which is 0
// after --help or --version.
int ParseOptionalCount(const char* szProgram, const char* szUsage, int argc, char** argv, const char* szWhat,
                       long long lo, long long hi, long long nDefault, long long& out) {
    Parser cmd(szProgram, szUsage, argc, argv, static_cast<const Option*>(nullptr), 0);
    if (cmd.Next() != kEnd || !cmd.PositionalCount(0, 1))
        return cmd.ExitCode();
    // Set before the argument is looked at, so nDefault isn't checked against lo and hi.
    out = nDefault;
    if (cmd.Positionals().size() == 1 && !cmd.Number(szWhat, cmd.Positionals()[0], lo, hi, out))
        return cmd.ExitCode();
    return -1;
}

} // namespace tavro::cli
