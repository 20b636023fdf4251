// The example platform as a user runs it: against the esl-responder program,
// both started as processes and ended by their ids.
#include <fcntl.h>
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

using ::testing::HasSubstr;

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
    EXPECT_THAT(out, HasSubstr("PASS: 32 transactions, 0 failed"));
    EXPECT_THAT(out, HasSubstr("lt  read  0x01c0  64 bytes  TLM_OK_RESPONSE        120 ns"));
    EXPECT_THAT(out, HasSubstr("at  read  0x1000  64 bytes  TLM_OK_RESPONSE        120 ns"));

    server.Stop();
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_THAT(Slurp(dir + "/server.log"), HasSubstr("32 packets over 1 connections"));
}

TEST(ExampleTest, FailsWithoutAServer) {
    TempDir tmp; // outlives the processes below
    const std::string& dir = tmp.path;
    Process example({TAVRO_FPGA_PLATFORM, "127.0.0.1", "1"}, dir + "/example.log");
    EXPECT_EQ(example.Wait(60000), 1);
    const std::string out = Slurp(dir + "/example.log");
    EXPECT_THAT(out, HasSubstr("FPGA Init Failed: Connection Failed!"));
    EXPECT_THAT(out, HasSubstr("TLM_GENERIC_ERROR_RESPONSE"));
    EXPECT_THAT(out, HasSubstr("FAIL: 32 transactions, 32 failed"));
}
