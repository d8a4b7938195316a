// Placeholder display: no screen yet; waits for 'q' (or the end of input) on stdin.

#include <cstdio>

#include "tui/tui.hpp"

namespace tarnwick {

Result<TuiOutcome> run_tui(FeedState state) {
    (void)state;
    std::fputs("The display is not available in this build yet; press q and Enter to quit.\n",
               stderr);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == 'q') break;
    }
    return TuiOutcome::quit();
}

}  // namespace tarnwick
