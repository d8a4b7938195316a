/*
 * Checks compose_frame and draw_frame against a test FeedState. The metrics snapshot should
 * advance only when the book's update count differs from the count last seen, and should use only
 * the levels within the display depth. draw_frame should flush only changed cells through a
 * Terminal and pass on its write error. FrameLoop keeps the state, the seen count and the snapshot
 * between frames, as the display loop does, so that successive frames can be compared.
 */
#include "tui/frame.hpp"

#include <gtest/gtest.h>

#include "term/fake_backend.hpp"
#include "tui/tui_fixture.hpp"

namespace tarnwick {
namespace {

using testing::add_row;
using testing::make_state;

struct FrameLoop {
    FeedState state = make_state();
    std::uint64_t seen = 0;
    MetricsSnapshot snap;
    // Each frame gets a fresh 80x24 buffer; only seen and snap carry over between calls.
    void frame() {
        term::Buffer buf(term::Rect{0, 0, 80, 24});
        compose_frame(buf, state, seen, snap, UiMode{});
    }
};

// The z-score becomes valid at the fifth metrics sample, which shows how often the
// metrics advanced.
TEST(DrawFrame, MetricsAdvanceOnlyWhenTheBookChanged) {
    FrameLoop f;
    for (int i = 0; i < 10; ++i) f.frame();  // update count 0: never advanced
    EXPECT_EQ(f.seen, 0u);
    EXPECT_EQ(f.snap, MetricsSnapshot{});

    // Each add_row raises the update count, so these three rows give a seen count of 3 after one
    // frame.
    add_row(f.state, BookSide::Bid, 0, 10.0, 100);
    add_row(f.state, BookSide::Ask, 0, 10.1, 50);
    add_row(f.state, BookSide::Ask, 1, 10.2, 50);
    f.frame();  // several updates, one advance
    EXPECT_EQ(f.seen, 3u);
    EXPECT_EQ(f.snap.pressure, 1.0);  // 100 bid against 100 ask
    for (int i = 0; i < 3; ++i) {
        add_row(f.state, BookSide::Bid, 0, 10.0, 100);
        f.frame();
        f.frame();                            // no change: no advance
        f.state.display_depth->store(1 + i);  // a new depth alone does not advance either
        f.frame();
    }
    EXPECT_FALSE(f.snap.z_valid);  // four samples so far
    add_row(f.state, BookSide::Bid, 0, 10.0, 100);
    f.frame();
    EXPECT_TRUE(f.snap.z_valid);
    // The samples so far are one after the first three rows, three from the loop and this one,
    // which makes five; the count seen is 3 + 3 + 1 = 7.
    EXPECT_EQ(f.seen, 7u);
}

TEST(DrawFrame, MetricsUseTheLevelsCutToTheDisplayDepth) {
    FrameLoop f;
    f.state.display_depth->store(1);
    add_row(f.state, BookSide::Bid, 0, 10.0, 100);
    add_row(f.state, BookSide::Bid, 1, 9.9, 300);
    add_row(f.state, BookSide::Ask, 0, 10.1, 100);
    f.frame();
    // With depth 1, the bid of 300 at level 1 is left out, so 100 bid against 100 ask gives 1.0.
    EXPECT_EQ(f.snap.pressure, 1.0);
}

TEST(DrawFrame, FlushesOnlyChangesThroughTheTerminal) {
    term::testing::FakeBackend be;
    FeedState s = make_state();
    std::uint64_t seen = 0;
    MetricsSnapshot snap;
    {
        term::Terminal t(be);
        ASSERT_TRUE(draw_frame(t, s, seen, snap, UiMode{}));
        ASSERT_TRUE(draw_frame(t, s, seen, snap, UiMode{}));
        // The second, identical frame adds no write.
        EXPECT_EQ(be.writes.size(), 1u);
        add_row(s, BookSide::Bid, 0, 10.0, 100);
        ASSERT_TRUE(draw_frame(t, s, seen, snap, UiMode{}));
        ASSERT_EQ(be.writes.size(), 2u);
        EXPECT_NE(be.writes[1].find("10.00"), std::string::npos);
        // A change after the first frame is written without a clear-screen sequence.
        EXPECT_EQ(be.writes[1].find("\x1b[2J"), std::string::npos);
        be.fail_writes_after = 0;
        add_row(s, BookSide::Bid, 0, 11.0, 100);
        auto r = draw_frame(t, s, seen, snap, UiMode{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "write failed");
        // Set back before the block ends, where the terminal is released and writes to the
        // backend.
        be.fail_writes_after = -1;
    }
}

}  // namespace
}  // namespace tarnwick
