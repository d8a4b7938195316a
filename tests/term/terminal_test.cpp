/*
 * Checks how Terminal turns drawn frames into escape sequences on a FakeBackend. The first frame,
 * a resize, a clear or a lost screen repaint everything, while later frames write only the cells
 * that changed, and releasing the terminal shows the cursor again. The backend records one string
 * per flushed frame, and the tests compare these whole. Failure cases make the backend's writes
 * fail and check that draw returns the error and that release reports it on standard error.
 * Release must also not abort when standard error is dead, which runs in a forked child so that an
 * abort shows in its exit status.
 */
#include "term/terminal.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "term/fake_backend.hpp"

namespace tarnwick::term {
namespace {

using testing::FakeBackend;

// Each call builds one frame whose top row starts with text; set_stringn is given a width of 100,
// so only the screen width cuts the text.
void draw_text(Terminal& t, const char* text) {
    ASSERT_TRUE(t.draw([&](Buffer& b) { b.set_stringn(0, 0, text, 100, {}); }));
}

TEST(Terminal, FirstFrameRepaintsThenOnlyChangesAreWrittenOncePerFrame) {
    FakeBackend be;
    be.screen = {10, 2};
    {
        Terminal t(be);
        draw_text(t, "hello");
        ASSERT_EQ(be.writes.size(), 1u);
        EXPECT_EQ(be.writes[0], "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mhello\x1b[0m\x1b[?25l");
        draw_text(t, "hello");
        EXPECT_EQ(be.writes.size(), 1u);  // nothing changed, nothing written
        draw_text(t, "help");
        ASSERT_EQ(be.writes.size(), 2u);
        // Going from "hello" to "help" changes only the fourth and fifth columns of row 1 ('l' to
        // 'p', 'o' to blank), so the cursor moves to 1;4 and "p " is written with a style reset on
        // either side.
        EXPECT_EQ(be.writes[1], "\x1b[1;4H\x1b[0mp \x1b[0m");
        // A resize repaints everything at the new size.
        be.screen = {4, 1};
        draw_text(t, "help");
        ASSERT_EQ(be.writes.size(), 3u);
        // This repaint at 4x1 carries no cursor-hiding sequence, unlike the first frame and the
        // lost-screen repaint.
        EXPECT_EQ(be.writes[2], "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mhelp\x1b[0m");
        EXPECT_EQ(t.last_frame().rows(), std::vector<std::string>{"help"});
    }
    EXPECT_EQ(be.writes.back(), "\x1b[?25h");  // released: cursor shown again
}

TEST(Terminal, ClearForcesAFullRepaint) {
    FakeBackend be;
    Terminal t(be);
    draw_text(t, "x");
    ASSERT_TRUE(t.clear());
    draw_text(t, "x");
    // The first 8 bytes are the style reset and the clear-screen sequence, 4 bytes each, which
    // only a full repaint starts with.
    EXPECT_EQ(be.writes.back().substr(0, 8), "\x1b[0m\x1b[2J");
}

TEST(Terminal, ALostScreenIsRepaintedWholeWithTheCursorHiddenAgain) {
    FakeBackend be;
    be.screen = {5, 1};
    Terminal t(be);
    draw_text(t, "abc");
    be.screen_lost = true;  // stopped and continued: the console shows something else
    draw_text(t, "abc");
    ASSERT_EQ(be.writes.size(), 2u);
    EXPECT_EQ(be.writes[1], "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mabc\x1b[0m\x1b[?25l");
    draw_text(t, "abc");
    // One draw takes the lost flag; the next identical frame writes nothing.
    EXPECT_EQ(be.writes.size(), 2u);  // taken once
}

TEST(Terminal, NoColorBackendWritesNoColourCodes) {
    FakeBackend be;
    be.use_colors = false;
    Terminal t(be);
    ASSERT_TRUE(t.draw([](Buffer& b) {
        b.set_stringn(0, 0, "red", 3, Style::fg_of(Color::Red).bold());
        b.set_stringn(0, 1, "cyan", 4, Style::fg_of(Color::Cyan));
    }));
    const std::string out = be.all_output();
    // 31 and 36 are the SGR foreground codes for red and cyan; the bold attribute must still be
    // written after the reset.
    EXPECT_EQ(out.find("31"), std::string::npos);
    EXPECT_EQ(out.find("36"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;1mred"), std::string::npos);
}

TEST(Terminal, AFailedWriteIsTheDrawError) {
    FakeBackend be;
    // With 0, the very first write fails, so the first frame's flush produces the error.
    be.fail_writes_after = 0;
    Terminal t(be);
    auto r = t.draw([](Buffer& b) { b.set_stringn(0, 0, "x", 1, {}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write failed");
}

// Standard error as it is when the console has gone away.
enum class DeadStderr { PipeWithoutReader, Closed };

// The terminal is released while neither the console nor standard error takes a byte: in
// a child, so that an abort shows as its status.
int release_with_dead_console(DeadStderr dead) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With SIGPIPE ignored, a write to the reader-less pipe fails with an error instead of
        // killing the child.
        std::signal(SIGPIPE, SIG_IGN);
        if (dead == DeadStderr::PipeWithoutReader) {
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(3);
            ::close(fds[0]);
            ::dup2(fds[1], STDERR_FILENO);
        } else {
            ::close(STDERR_FILENO);
        }
        FakeBackend be;
        {
            Terminal t(be);
            // Exit codes 3 and 4 mark a set-up failure, so they stay apart from both the clean
            // exit and an abort.
            if (!t.draw([](Buffer& b) { b.set_stringn(0, 0, "x", 1, {}); })) ::_exit(4);
            // Only the release at the end of this block writes after this point, so its
            // cursor-showing write fails and its report goes to the dead standard error.
            be.fail_writes_after = 0;  // the cursor cannot be shown again
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(Terminal, ReleasingItWithTheConsoleGoneDoesNotAbort) {
    for (DeadStderr dead : {DeadStderr::PipeWithoutReader, DeadStderr::Closed}) {
        const int status = release_with_dead_console(dead);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "case " << static_cast<int>(dead) << ": status " << status;
    }
}

TEST(Terminal, AFailureToShowTheCursorIsReportedOnStandardError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    {
        FakeBackend be;
        Terminal t(be);
        draw_text(t, "x");
        be.fail_writes_after = 0;
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    char text[128] = {};
    // The saved descriptor is put back and the write end closed before reading, so the pipe holds
    // only what the release wrote; one byte of text is kept back for the terminating zero.
    const ssize_t n = ::read(fds[0], text, sizeof text - 1);
    ::close(fds[0]);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0),
              "Failed to show the cursor: write failed\n");
}

}  // namespace
}  // namespace tarnwick::term
