// Every program's command line as a user types it: exit code, and the text it
// answers with (standard output for --help and --version, standard error for
// anything wrong). A bad line names what is wrong and, for a number, the
// allowed range; --help and --version answer with 0 on standard output.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the built command line programs as child processes and checks their exit codes and output.
// A test puts the shared cases from Common in front of its own and hands them to Check, which
// calls Start for each and searches the captured text. Program paths come from build macros, and a
// program whose macro is not defined has its test left out. Exit code 2 marks a bad command line,
// 1 a failure while doing the work.
struct Outcome {
    int nExit;
    std::string strOut, strErr;
};

class ProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it can not be a string literal. Each
        // test gets a folder of its own, which lets tests run side by side.
        char szTemplate[] = "/tmp/tavro-cli-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
    }
    void TearDown() override { std::system(("rm -rf '" + m_strDir + "'").c_str()); }

    // Output goes to the files out and err, which the next call reuses. The texts are therefore
    // copied into the Outcome, and the result stays valid after the child object is gone.
    Outcome Start(const char* szProgram, std::vector<std::string> args) {
        args.insert(args.begin(), szProgram);
        CChildProcess child(args, m_strDir, m_strDir + "/out", m_strDir + "/err");
        int nExit = child.WaitExit(20000);
        return {nExit, child.Out(), child.Err()};
    }

    struct Case {
        std::vector<std::string> args;
        int nExit;
        std::string strText; // found in standard output (exit 0) or standard error
    };
    // Failures are reported without stopping, so one run shows each wrong case together with its
    // command line. Texts are searched for, not compared whole, so an entry may leave out the part
    // that is not of interest.
    void Check(const char* szProgram, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string strLine;
            for (const auto& a : c.args)
                strLine += " " + a;
            Outcome r = Start(szProgram, c.args);
            EXPECT_EQ(r.nExit, c.nExit) << szProgram << strLine << "\n" << r.strOut << r.strErr;
            const std::string& strWhere = c.nExit == 0 ? r.strOut : r.strErr;
            EXPECT_NE(strWhere.find(c.strText), std::string::npos)
                << szProgram << strLine << ": expected '" << c.strText << "' in\n" << strWhere;
            // A bad command line must also point the user to --help. Exit code 1 is exempt: there
            // the line was right and the work failed, as with a folder that does not exist.
            if (c.nExit == 2) {
                EXPECT_NE(r.strErr.find("--help'."), std::string::npos) << szProgram << strLine;
            }
        }
    }

    // --help, --version and an unknown option: the same answers everywhere.
    std::vector<Case> Common(const std::string& strProgram) {
        // strProgram is the name the program prints, which need not match its file path.
        // TAVRO_TEST_VERSION must be a string literal, since it is joined to the text before it at
        // compile time.
        return {{{"--help"}, 0, "usage"},
                {{"--version"}, 0, strProgram + " (TAVRO co-emulation kit) " TAVRO_TEST_VERSION},
                {{"--bogus"}, 2, strProgram + ": unknown option --bogus"},
                {{"--bogus=1"}, 2, "unknown option --bogus"}};
    }

    std::string m_strDir;
};


#ifdef TAVRO_PROGRAM_CORVANE_SERVER
TEST_F(ProgramsTest, CorvaneServer) {
    auto cases = Common("Corvane_Server");
    // Nearly every line carries --headless, because without it an option like --port is refused
    // for another reason and the value check would not be reached. --board=10 is one above the
    // highest board number.
    cases.insert(cases.end(), {
        {{"--headless", "--board=10"}, 2, "--board takes a number from 0 to 9, not '10'"},
        {{"--headless", "--board", "x"}, 2, "--board takes a number from 0 to 9, not 'x'"},
        {{"--headless", "--port"}, 2, "--port needs a value"},
        {{"--headless", "--port=20x9"}, 2, "--port takes a TCP port 0 to 65535 (0: the system picks one), not '20x9'"},
        {{"--headless", "--port", "65536"}, 2, "--port takes a TCP port 0 to 65535 (0: the system picks one), not '65536'"},
        {{"--headless", "--repeat=1"}, 2, "--repeat takes no value"},
        {{"--headless", "--trace=everything"}, 2, "--trace takes one of packets, raw, all, not 'everything'"},
        {{"--headless", "stray"}, 2, "unexpected argument 'stray'"},
        // Options of the headless mode without it: the window takes none.
        {{"--port=2010"}, 2, "go with --headless"},
        {{"--headless", "--bogus"}, 2, "unknown option --bogus"},
    });
    Check(TAVRO_PROGRAM_CORVANE_SERVER, cases);
}
#endif

#ifdef TAVRO_PROGRAM_BOARD_EMULATOR
TEST_F(ProgramsTest, BoardEmulator) {
    auto cases = Common("board-emulator");
    // The mac cases follow the order of checks: first --configured is demanded, then a design
    // folder. The second holds while the child sees no TAVRO_DESIGN_DIR. -1 is a valid interrupt
    // status, so the case just below the range is -2, and the long name has 38 characters against
    // a limit of 29.
    cases.insert(cases.end(), {
        {{"--slot=1000000"}, 2, "--slot takes a number from 0 to 999999, not '1000000'"},
        {{"--slot", "-1"}, 2, "--slot takes a number from 0 to 999999"},
        {{"--index=10"}, 2, "--index takes a number from 0 to 9"},
        {{"--name", "a name that is longer than twenty-nine"}, 2, "--name takes at most 29 characters"},
        {{"--design=../x"}, 2, "--design takes esl, loopback or the name of a compiled design"},
        {{"--design=mac"}, 2, "--design=mac needs --configured"},
        {{"--configured", "--design=mac"}, 2, "design mac: no design folder (--design-dir or TAVRO_DESIGN_DIR)"},
        {{"--drop-replies", "some"}, 2, "--drop-replies takes one of fifo, status, all"},
        {{"--interrupt-status=-2"}, 2, "--interrupt-status takes a number from -1 to 255"},
        {{"--die-after=0"}, 2, "--die-after takes a number from 1 to"},
        {{"--configured=yes"}, 2, "--configured takes no value"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
    });
    Check(TAVRO_PROGRAM_BOARD_EMULATOR, cases);
}
#endif

#ifdef TAVRO_PROGRAM_MAKE_BITFILE
TEST_F(ProgramsTest, MakeBitfile) {
    auto cases = Common("make-bitfile");
    // The output lies in the test's folder, so TearDown removes it. Successful cases write the
    // same file one after another.
    const std::string strOut = m_strDir + "/d.bit";
    // Making a file the loader refuses is a success when asked for: --unsupported-part turns the
    // refusal of xc7a35t into exit code 0, with the loader's reason in the output. The empty
    // argument list checks that the output file has no default.
    cases.insert(cases.end(), {
        {{"-o", strOut}, 0, "make-bitfile: wrote " + strOut + ": part 3s500epq208, 4096 bitstream bytes, a valid design"},
        {{"--output=" + strOut, "--part", "3s250epq208"}, 0, "part 3s250epq208"},
        {{"--part=xc7a35t", "-o", strOut}, 2, "part 'xc7a35t' is not supported by the board library"},
        {{"--part=xc7a35t", "--unsupported-part", "-o", strOut}, 0, "the loader refuses it: Part Name Error"},
        {{"--trailing-byte", "-o", strOut}, 0, "the loader refuses it: Bit-stream size Error"},
        {{"--bytes=8", "-o", strOut}, 2, "--bytes takes a number from 16 to 1073741824, not '8'"},
        {{"--overlong-field=65536", "-o", strOut}, 2, "--overlong-field takes a number from 1 to 65535"},
        {{}, 2, "no output file: give -o FILE"},
        {{"-o", m_strDir + "/no/such/folder/d.bit"}, 1, "can not write"},
    });
    Check(TAVRO_PROGRAM_MAKE_BITFILE, cases);
}
#endif

#ifdef TAVRO_PROGRAM_ESL_RESPONDER
TEST_F(ProgramsTest, EslResponder) {
    auto cases = Common("esl-responder");
    // Port 0 is in range here, unlike for fpga_platform, whose PORT starts at 1. --latency takes
    // its three numbers as one value, so two of them are an error of the whole option.
    cases.insert(cases.end(), {
        {{"--port=65536"}, 2, "--port takes a number from 0 to 65535, not '65536'"},
        {{"--pause-ms", "60001"}, 2, "--pause-ms takes a number from 0 to 60000"},
        {{"--latency=1,2"}, 2, "--latency takes three numbers REQ,RESP,OP, not '1,2'"},
    });
    Check(TAVRO_PROGRAM_ESL_RESPONDER, cases);
}
#endif

#ifdef TAVRO_PROGRAM_FPGA_PLATFORM
TEST_F(ProgramsTest, FpgaPlatform) {
    auto cases = Common("fpga_platform");
    // The arguments are positional, so each case keeps the earlier ones valid to reach the one
    // under test. nan parses as a floating-point number but compares false with everything, so a
    // check for values of 0 or less would let it through.
    cases.insert(cases.end(), {
        {{"127.0.0.1"}, 2, "fpga_platform: missing arguments"},
        {{"127.0.0.1", "0"}, 2, "PORT takes a number from 1 to 65535, not '0'"},
        {{"127.0.0.1", "2009x"}, 2, "PORT takes a number from 1 to 65535, not '2009x'"},
        {{"127.0.0.1", "2009", "0"}, 2, "CYCLE_NS takes a number above 0, not '0'"},
        {{"127.0.0.1", "2009", "nan"}, 2, "CYCLE_NS takes a number above 0, not 'nan'"},
        {{"127.0.0.1", "2009", "10", "extra"}, 2, "unexpected argument 'extra'"},
        {{"127.0.0.1", "2009", "--verbose=1"}, 2, "--verbose takes no value"},
    });
    Check(TAVRO_PROGRAM_FPGA_PLATFORM, cases);
}
#endif

#ifdef TAVRO_PROGRAM_MODEL_BENCH
TEST_F(ProgramsTest, ModelBench) {
    auto cases = Common("model_bench");
    // 0 is just below the range and would otherwise mean a benchmark with no rounds to measure.
    cases.push_back({{"0"}, 2, "ROUNDS takes a number from 1 to 1000, not '0'"});
    Check(TAVRO_PROGRAM_MODEL_BENCH, cases);
}
#endif

#ifdef TAVRO_PROGRAM_BENCH_SERVER
TEST_F(ProgramsTest, BenchServer) {
    auto cases = Common("bench_server");
    // 5 is a well-formed number below the minimum of 100, so the range check has to refuse it, not
    // the number parser.
    cases.push_back({{"5"}, 2, "TRIPS takes a number from 100 to 100000000, not '5'"});
    Check(TAVRO_PROGRAM_BENCH_SERVER, cases);
}
#endif

#ifdef TAVRO_PROGRAM_STACK_BENCH
TEST_F(ProgramsTest, StackBench) {
    auto cases = Common("stack_bench");
    // The upper limit is 10000000 here, a tenth of the one for bench_server, so the two expected
    // texts are not interchangeable.
    cases.push_back({{"5"}, 2, "TRIPS takes a number from 100 to 10000000, not '5'"});
    Check(TAVRO_PROGRAM_STACK_BENCH, cases);
}
#endif

#ifdef TAVRO_PROGRAM_SOAK
TEST_F(ProgramsTest, Soak) {
    auto cases = Common("soak");
    // The seed range ends at 4294967295, the largest 32-bit value. -1 has to be refused and not
    // wrapped round to that number.
    cases.insert(cases.end(), {
        {{"--count=0"}, 2, "--count takes a number from 1 to 1000000000000, not '0'"},
        {{"--seed", "-1"}, 2, "--seed takes a number from 0 to 4294967295"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
    });
    Check(TAVRO_PROGRAM_SOAK, cases);
}
#endif

#ifdef TAVRO_PROGRAM_BOARDLIB_SOAK
TEST_F(ProgramsTest, BoardlibSoak) {
    auto cases = Common("boardlib_soak");
    // The second case gives a valid 10 first, so the error concerns CANCEL_MS, at one above its
    // limit. In the third both numbers are in range and the surplus argument is what gets named.
    cases.insert(cases.end(), {
        {{"0"}, 2, "TRANSFERS takes a number from 1 to 1000000000, not '0'"},
        {{"10", "3600001"}, 2, "CANCEL_MS takes a number from 0 to 3600000, not '3600001'"},
        {{"1", "2", "3"}, 2, "unexpected argument '3'"},
    });
    Check(TAVRO_PROGRAM_BOARDLIB_SOAK, cases);
}
#endif

// The Google Benchmark programs: their library reads the options; the kit
// adds --version, and an unknown flag ends them before anything starts.
TEST_F(ProgramsTest, BenchmarkPrograms) {
    // Unlike the tests above, this one is compiled in any case. With neither macro defined the
    // list is empty and the test passes without starting a program.
    const std::vector<std::pair<std::string, const char*>> programs = {
#ifdef TAVRO_PROGRAM_BOARDLIB_BENCH
        {"boardlib_bench", TAVRO_PROGRAM_BOARDLIB_BENCH},
#endif
#ifdef TAVRO_PROGRAM_E2E_BENCH
        {"e2e_bench", TAVRO_PROGRAM_E2E_BENCH},
#endif
    };
    for (const auto& p : programs) {
        Outcome r = Start(p.second, {"--version"});
        EXPECT_EQ(r.nExit, 0) << p.first;
        EXPECT_NE(r.strOut.find(p.first + " (TAVRO co-emulation kit) " TAVRO_TEST_VERSION), std::string::npos);
        // Start is used directly because Check would demand the --help hint with exit code 2,
        // while this message has the benchmark library's wording.
        r = Start(p.second, {"--bogus"});
        EXPECT_EQ(r.nExit, 2) << p.first << r.strOut << r.strErr;
        EXPECT_NE(r.strErr.find("unrecognized command-line flag: --bogus"), std::string::npos) << r.strErr;
    }
}

} // namespace
