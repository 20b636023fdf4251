// The example platform as a user runs it: against the esl-responder program,
// both started as processes and ended by their ids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A started program; killed and reaped if the test leaves before it ended.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& outFile) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Process() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end within the time-out (it is
    // then killed).
    int Wait(int timeoutMs) {
        for (int waited = 0; m_pid > 0; waited += 10) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (waited >= timeoutMs)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Stop() {
        if (m_pid > 0)
            kill(m_pid, SIGTERM);
    }

private:
    pid_t m_pid = -1;
};

// A fresh folder for the programs' files, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tavro-example-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

// The default output: one line per pass, the summary, PASS. Every read is
// compared with what was written, so a burst landing wrong fails the run.
TEST(ExampleTest, PassesAgainstTheResponder) {
    TempDir tmp; // outlives the processes below
    const std::string& dir = tmp.path;
    Process server({TAVRO_ESL_RESPONDER, "--port-file", dir + "/port", "--latency", "3,4,5"}, dir + "/server.log");
    std::string port;
    for (int i = 0; i < 1000 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = Slurp(dir + "/port");
    }
    ASSERT_FALSE(port.empty()) << "esl-responder did not start: " << Slurp(dir + "/server.log");
    port.erase(port.find_last_not_of("\n") + 1);

    Process example({TAVRO_FPGA_PLATFORM, "127.0.0.1", port, "10"}, dir + "/example.log");
    EXPECT_EQ(example.Wait(60000), 0);
    const std::string out = Slurp(dir + "/example.log");
    // Both halves in bursts from 64 bytes to 4 KiB, the pipelined round, and
    // the whole space in one read; 3 + 4 + 5 cycles of 10 ns each.
    for (const char* line : {"lt  write 0x0000..0x0fff  64 x   64 bytes  120 ns each",
                             "lt  read  0x0000..0x0fff   4 x 1024 bytes  120 ns each",
                             "at  write 0x1000..0x1fff   1 x 4096 bytes  120 ns each",
                             "at  read  0x1000..0x1fff  64 x   64 bytes  120 ns each",
                             "at  write 0x1000..0x1fff  64 x   64 bytes, pipelined  120 ns to ",
                             "lt  read  0x0000..0x1fff   1 x 8192 bytes  120 ns each"})
        EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, HasSubstr("\n405 transactions, 65536 bytes moved, 0 failed\nsimulated time "));
    EXPECT_THAT(
        out,
        MatchesRegex("(.|\n)*, wall time [0-9.]+ s, [0-9.]+ MB/s overall, [0-9.]+ MB/s in transfers of 4096 "
                     "bytes and more\nPASS\n"));
    EXPECT_THAT(out, Not(HasSubstr("TLM_OK_RESPONSE"))); // no line per transaction unless asked
    // The target's link statistics, at the end of the simulation, before the summary.
    EXPECT_THAT(out, HasSubstr("/TAVRO/target/link: fpga read: 203 transactions, 36864 bytes, 0 failed;"));
    EXPECT_THAT(out, HasSubstr("/TAVRO/target/link: fpga write: 202 transactions, 28672 bytes, 0 failed;"));
    EXPECT_LT(out.find("/TAVRO/target/link: fpga write:"), out.find("\n405 transactions"));

    server.Stop();
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_THAT(Slurp(dir + "/server.log"), HasSubstr("405 packets over 1 connections"));
}

// Without a server the example stops before its first transaction, with one
// message that names the host, the port and the reason.
TEST(ExampleTest, StopsAtOnceWithoutAServer) {
    TempDir tmp; // outlives the processes below
    const std::string& dir = tmp.path;
    Process example({TAVRO_FPGA_PLATFORM, "127.0.0.1", "1", "--verbose"}, dir + "/example.log");
    EXPECT_EQ(example.Wait(60000), 1);
    const std::string out = Slurp(dir + "/example.log");
    EXPECT_THAT(out, HasSubstr("FPGA Init Failed: Connection Failed!\n"
                               "FPGA Init: server 127.0.0.1, port 1: Connection refused\n"));
    EXPECT_THAT(out, HasSubstr("fpga_platform: stopping before the first transaction: cannot reach the server "
                               "127.0.0.1, port 1: Connection refused (Connection Failed!)"));
    EXPECT_THAT(out, HasSubstr("Is Corvane_Server serving at 127.0.0.1 port 1?"));
    EXPECT_THAT(out, Not(HasSubstr("Failed!\nRead Data Failed!")));
    EXPECT_THAT(out, Not(HasSubstr("transactions")));
}

// A server that takes the connection and drops it: the first failed
// transfer ends the run with the link's reason, instead of hundreds of
// failed transactions.
TEST(ExampleTest, StopsAtTheFirstFailedTransfer) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Process example({TAVRO_FPGA_PLATFORM, "127.0.0.1", std::to_string(ntohs(addr.sin_port))}, dir + "/example.log");
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    close(conn);
    close(listener);
    EXPECT_EQ(example.Wait(60000), 1);
    const std::string out = Slurp(dir + "/example.log");
    EXPECT_THAT(out, HasSubstr("fpga_platform: the link failed, stopping: write of 32 words at word address 0x"));
    // Closed or reset, depending on whether the request had arrived first.
    EXPECT_THAT(out, HasSubstr(" failed: Receive Failed: "));
    EXPECT_THAT(out, EndsWith("\nFAIL\n"));
    // Both initiators had one transaction in flight at most.
    std::size_t nFailed = 0;
    for (std::size_t at = out.find("Data Failed!"); at != std::string::npos; at = out.find("Data Failed!", at + 1))
        ++nFailed;
    EXPECT_LE(nFailed, 2u) << out;
}

TEST(ExampleTest, RefusesABadCommandLine) {
    TempDir tmp;
    const std::vector<std::vector<std::string>> cases = {
        {"127.0.0.1"}, {"127.0.0.1", "1", "10", "20"}, {"127.0.0.1", "1", "--quiet"},
        {"127.0.0.1", "0"}, {"127.0.0.1", "80x"}, {"127.0.0.1", "1", "-5"}, {"127.0.0.1", "1", "inf"}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {TAVRO_FPGA_PLATFORM};
        args.insert(args.end(), c.begin(), c.end());
        Process example(args, tmp.path + "/example.log");
        EXPECT_EQ(example.Wait(60000), 2) << c.back();
        EXPECT_THAT(Slurp(tmp.path + "/example.log"), Not(HasSubstr("transactions"))) << c.back();
    }
}
