// The program run as a process: start-up errors, exit statuses, the error report, the
// first log line and a screen that stops taking bytes.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/args.hpp"
#include "support/eventually.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int status = -1;  // exit status; -1 when killed
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* build = std::getenv("TARNWICK_BUILD_DIR");
        if (build == nullptr) GTEST_SKIP() << "TARNWICK_BUILD_DIR is not set";
        binary_ = fs::path(build) / "bin" / "tarnwick-tui";
        ASSERT_TRUE(fs::exists(binary_)) << binary_;
        char pattern[] = "/tmp/tarnwick-app-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        home_ = dir_ / "home";
        fs::create_directories(home_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path settings_file() const { return home_ / ".config" / "pelorin" / "tarnwick-tui.json"; }

    // The program's argument and environment vectors: only the given variables beyond
    // PATH and the sanitizer options, and a private HOME.
    struct Command {
        std::vector<std::string> argv_text, env_text;
        std::vector<char*> argv, envp;
        // In a forked child, once its standard streams are set.
        [[noreturn]] void exec() {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    };
    std::unique_ptr<Command> command(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra_env) {
        auto c = std::make_unique<Command>();
        c->env_text = {"HOME=" + home_.string()};
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                c->env_text.push_back(std::string(name) + "=" + value);
        for (const auto& [name, value] : extra_env) c->env_text.push_back(name + "=" + value);
        c->argv_text = {binary_.string()};
        c->argv_text.insert(c->argv_text.end(), args.begin(), args.end());
        for (auto& a : c->argv_text) c->argv.push_back(a.data());
        c->argv.push_back(nullptr);
        for (auto& e : c->env_text) c->envp.push_back(e.data());
        c->envp.push_back(nullptr);
        return c;
    }

    // Waits up to 30 s for the child, then kills it; -1 when it did not exit by itself.
    static int wait_exit(pid_t pid) {
        int wstatus = 0;
        if (!eventually([&] { return ::waitpid(pid, &wstatus, WNOHANG) != 0; }, 30s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "the program did not end in time";
        }
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }

    // Runs the program with stdin from /dev/null; killed after 30 s.
    Outcome run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {}) {
        auto cmd = command(args, extra_env);
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in_fd = ::open("/dev/null", O_RDONLY);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            ::chdir(dir_.c_str());
            cmd->exec();
        }
        Outcome result;
        result.status = wait_exit(pid);
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }

    // Where the screen output goes while the keyboard is a terminal of its own.
    enum class Screen { PipeWhoseReaderLeaves, FileAtItsSizeLimit };
    struct ConsoleRun {
        int status = -1;
        std::string err;
        bool canonical_after = false;  // the keyboard terminal's line mode after the end
    };

    // The viewer on an unreachable relay, its keyboard a fresh pseudo-terminal. A pipe
    // reader closes once the first frame has come and a key then changes the screen; a
    // file limit of 1 KiB stops the first frame.
    // `on_first_frame` is called with the program's pid once its first frame has come
    // through the pipe.
    ConsoleRun run_on_console(Screen screen,
                              const std::function<void(pid_t)>& on_first_frame = {}) {
        ConsoleRun run;
        const std::vector<std::string> args = {"--protocol", "ws",
                                               "--remote",   "ws://127.0.0.1:1/api/ws/l2",
                                               "--log-file", (dir_ / "run.log").string(),
                                               "ABAT"};
        auto cmd = command(args, {});
        const fs::path err = dir_ / "stderr", screen_file = dir_ / "screen";
        struct winsize size {};
        size.ws_row = 30;
        size.ws_col = 100;
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return run;
        }
        int pipe_fds[2] = {-1, -1};
        if (screen == Screen::PipeWhoseReaderLeaves && ::pipe(pipe_fds) != 0) {
            ADD_FAILURE() << "no pipe";
            return run;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            int out_fd = pipe_fds[1];
            if (screen == Screen::FileAtItsSizeLimit) {
                struct rlimit limit {
                    1024, 1024
                };
                ::setrlimit(RLIMIT_FSIZE, &limit);
                out_fd = ::open(screen_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            }
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(slave, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            // The pipe's only reader is the test's.
            if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
            ::close(master);
            ::chdir(dir_.c_str());
            cmd->exec();
        }
        ::close(slave);
        if (screen == Screen::PipeWhoseReaderLeaves) {
            ::close(pipe_fds[1]);
            std::string seen;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (seen.find("L2 Book") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                struct pollfd p {
                    pipe_fds[0], POLLIN, 0
                };
                if (::poll(&p, 1, 100) <= 0) continue;
                char chunk[4096];
                const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
                if (n <= 0) break;
                seen.append(chunk, static_cast<std::size_t>(n));
            }
            EXPECT_NE(seen.find("L2 Book"), std::string::npos) << "no first frame";
            if (on_first_frame) on_first_frame(pid);
            ::close(pipe_fds[0]);
            EXPECT_EQ(::write(master, "?", 1), 1);  // the help overlay: a frame to write
        }
        run.status = wait_exit(pid);
        struct termios t {};
        run.canonical_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) != 0;
        ::close(master);
        run.err = read_file(err);
        return run;
    }

    fs::path binary_;
    fs::path dir_;
    fs::path home_;
};

const std::string kMissingSymbol = "Error: Symbol is required. Usage: tarnwick-tui ABAT\n";
const std::string kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

TEST_F(Program, NoArgumentsReportsTheMissingSymbol) {
    const Outcome r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kMissingSymbol);
    EXPECT_EQ(r.out, "");
}

// Whatever ends the process before the log is opened leaves an earlier log as it was and
// reads no settings file (a broken one would not matter either).
TEST_F(Program, EarlyEndsLeaveAnEarlierLogAlone) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool output_on_stdout;
    };
    const Case cases[] = {
        {{}, 1, false},
        {{"--help"}, 0, true},
        {{"--version"}, 0, true},
        {{"--port", "x", "ABAT"}, 2, false},
        {{"--port", "65536", "ABAT"}, 2, false},
        {{"--no-such-option", "ABAT"}, 2, false},
    };
    const fs::path log = dir_ / "earlier.log";
    write_file(settings_file(), "{\"protocol\": ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        write_file(log, "line of an earlier run\n");
        std::vector<std::string> args = {"--log-file", log.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file(log), "line of an earlier run\n");
        EXPECT_NE(c.output_on_stdout ? r.out : r.err, "");
        EXPECT_EQ(c.output_on_stdout ? r.err : r.out, "");
    }
}

TEST_F(Program, VersionOutputNamesTheVersion) {
    const Outcome r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(PROGRAM_VERSION), std::string::npos) << r.out;
}

TEST_F(Program, InvalidLogLevelReportsTheLevelErrorTwiceAndLeavesTheLogEmpty) {
    const fs::path log = dir_ / "run.log";
    write_file(log, "line of an earlier run\n");
    const Outcome r = run({"--log-level", "verbose", "--log-file", log.string(), "ABAT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + kLevelError + "\n\nCaused by:\n    " + kLevelError + "\n");
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(read_file(log), "");
}

TEST_F(Program, MissingLogFolderFailsWithTheSystemError) {
    const fs::path log = dir_ / "no-such-folder" / "run.log";
    const Outcome r = run({"--log-file", log.string(), "ABAT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(log.parent_path()));
}

TEST_F(Program, BacktraceSectionOnlyWhenAskedFor) {
    const Outcome plain = run({}, {{"TARNWICK_BACKTRACE", "0"}});
    EXPECT_EQ(plain.err, kMissingSymbol);

    const Outcome traced = run({}, {{"TARNWICK_BACKTRACE", "1"}});
    EXPECT_EQ(traced.status, 1);
    const std::string head =
        "Error: Symbol is required. Usage: tarnwick-tui ABAT\n\nStack backtrace:\n";
    EXPECT_EQ(traced.err.substr(0, head.size()), head);
    EXPECT_GT(traced.err.size(), head.size() + 1);  // some frames
    EXPECT_EQ(traced.err.back(), '\n');
}

// The display cannot take over /dev/null, so every run ends soon after start-up; what
// counts here is the log it leaves.
TEST_F(Program, FirstLogLineIsTheModeLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string settings;  // settings file text; empty: no file
        std::string message;   // of the first line; empty: the log stays empty
    };
    const Case cases[] = {
        {"quic",
         {"--quic-url", "quic://127.0.0.1:9", "abat"},
         "",
         "QUIC relay mode: quic://127.0.0.1:9"},
        {"ws without the key",
         {"--protocol", "ws", "--remote", "ws://127.0.0.1:9/api/ws/l2?api_key=sekret&depth=5",
          "--api-key", "sekret", "abat"},
         "",
         "WebSocket relay mode: ws://127.0.0.1:9/api/ws/l2?depth=5"},
        {"capitals are another word",
         {"--protocol", "QUIC", "--remote", "ws://127.0.0.1:9/l2", "x"},
         "",
         "WebSocket relay mode: ws://127.0.0.1:9/l2"},
        {"empty protocol",
         {"--protocol=", "--remote", "ws://127.0.0.1:9/l2", "x"},
         "",
         "WebSocket relay mode: ws://127.0.0.1:9/l2"},
        {"direct wins over protocol",
         {"--direct", "--protocol", "ws", "x"},
         "",
         "Direct IBKR mode: 127.0.0.1:4001 (client_id=1100)"},
        {"direct with options",
         {"--direct", "--host", "127.0.0.1", "--port", "1", "--client-id=-7", "x"},
         "",
         "Direct IBKR mode: 127.0.0.1:1 (client_id=-7)"},
        {"settings protocol direct",
         {"--protocol", "ws", "x"},
         R"({"protocol": "direct", "host": "127.0.0.1", "port": 1})",
         "Direct IBKR mode: 127.0.0.1:1 (client_id=1100)"},
        {"tunnel without backend",
         {"--protocol", "quic-tunnel", "--tunnel-quic-url", "quic://127.0.0.1:9", "x"},
         "",
         "QUIC tunnel mode: quic://127.0.0.1:9 -> (not set)"},
        {"tunnel with backend",
         {"--protocol", "quic-tunnel", "--tunnel-quic-url", "quic://127.0.0.1:9",
          "--tunnel-ibkr-host", "ib-gateway.example", "x"},
         "",
         "QUIC tunnel mode: quic://127.0.0.1:9 -> ib-gateway.example"},
        {"warn level hides it",
         {"--log-level", "warn", "--quic-url", "quic://127.0.0.1:9", "x"},
         "",
         ""},
    };
    const std::regex line_head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick_tui: )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settings_file());
        if (!c.settings.empty()) write_file(settings_file(), c.settings);
        const fs::path log = dir_ / "run.log";
        fs::remove(log);
        std::vector<std::string> args = {"--log-file", log.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        const std::string text = read_file(log);
        EXPECT_EQ(text.find("sekret"), std::string::npos) << text;
        if (c.message.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        const std::string first = text.substr(0, text.find('\n'));
        std::smatch head;
        ASSERT_TRUE(std::regex_search(first, head, line_head)) << first;
        EXPECT_EQ(head.position(0), 0);
        EXPECT_EQ(head.suffix().str(), c.message);
    }
}

// The error report goes to a standard error that nobody reads: it is lost, the status
// stays.
TEST_F(Program, AnErrorReportNobodyReadsStillEndsWithStatusOne) {
    auto cmd = command({}, {});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // before the fork, so that no reader exists anywhere
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(fds[1], 2);
        ::chdir(dir_.c_str());
        cmd->exec();
    }
    ::close(fds[1]);
    EXPECT_EQ(wait_exit(pid), 1);
}

// The blocked-signal mask of each of the process's threads, by thread id.
std::map<int, std::uint64_t> blocked_signals(pid_t pid) {
    std::map<int, std::uint64_t> masks;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
        std::istringstream status(read_file(task.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                masks[std::stoi(task.path().filename().string())] =
                    std::stoull(line.substr(7), nullptr, 16);
    }
    return masks;
}

// The display's signals reach the main thread only: the runtime's threads block them, so
// a handler that restores the console never runs beside the main thread's frame write.
TEST_F(Program, TheDisplaysSignalsAreTakenOnTheMainThreadOnly) {
    pid_t main_thread = 0;
    std::map<int, std::uint64_t> masks;
    run_on_console(Screen::PipeWhoseReaderLeaves, [&](pid_t pid) {
        main_thread = pid;
        masks = blocked_signals(pid);
    });
    ASSERT_GE(masks.size(), 2u);  // the main thread and at least one worker
    ASSERT_EQ(masks.count(main_thread), 1u);
    for (const auto& [tid, mask] : masks) {
        for (int sig :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH}) {
            const bool blocked = ((mask >> (sig - 1)) & 1) != 0;
            EXPECT_EQ(blocked, tid != main_thread) << "thread " << tid << ", " << sigabbrev_np(sig);
        }
    }
}

// A screen that takes no more bytes ends the display with the write's error, like any
// other console failure: not a signal that kills the process with the keyboard left raw.
TEST_F(Program, AScreenThatTakesNoMoreEndsTheViewerWithItsError) {
    const struct {
        Screen screen;
        std::string report;
    } cases[] = {
        {Screen::PipeWhoseReaderLeaves, "Error: Broken pipe\n"},
        {Screen::FileAtItsSizeLimit, "Error: File too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const ConsoleRun r = run_on_console(c.screen);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.err.size(), c.report.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.report.size()), c.report) << r.err;
        EXPECT_TRUE(r.canonical_after);
    }
}

}  // namespace
}  // namespace tarnwick
