#include "term/signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>

namespace tarnwick::term {
namespace {

struct Action {
    void* handler = nullptr;
    int flags = 0;  // those a caller chooses; the C library adds its own
    bool operator==(const Action&) const = default;
};

constexpr int kChosenFlags =
    SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK | SA_NOCLDSTOP | SA_NOCLDWAIT;

// The action of every signal that has one to read.
std::map<int, Action> actions() {
    std::map<int, Action> out;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        out[sig] = {reinterpret_cast<void*>(sa.sa_handler), sa.sa_flags & kChosenFlags};
    }
    return out;
}

template <class List>
bool in(const List& list, int sig) {
    return std::ranges::find(list, sig) != list.end();
}

void restore_nothing() noexcept {}

// The installs touch no signal but the handled ones; each handled signal is either held
// off every thread but the display's or one that strikes the faulting thread itself, so
// the mask the program builds its threads with covers every handler that may touch the
// console. Ignored ending and stop signals stay ignored, and everything is put back.
TEST(DisplaySignals, EveryHandlerInstalledIsForAMainThreadOrAFaultSignal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction hup_before {
    }, ttin_before{};
    ::sigaction(SIGHUP, &ignore, &hup_before);  // as under nohup
    ::sigaction(SIGTTIN, &ignore, &ttin_before);

    const std::map<int, Action> before = actions();
    install_console_handlers(&restore_nothing);
    install_job_control_handlers();
    const std::map<int, Action> during = actions();
    restore_previous_handlers();
    const std::map<int, Action> after = actions();

    ::sigaction(SIGHUP, &hup_before, nullptr);
    ::sigaction(SIGTTIN, &ttin_before, nullptr);

    std::set<int> changed;
    for (const auto& [sig, action] : during)
        if (!(before.at(sig) == action)) changed.insert(sig);
    std::set<int> expected;
    for (int sig : kHandledSignals)
        if (sig != SIGHUP && sig != SIGTTIN) expected.insert(sig);
    EXPECT_EQ(changed, expected);
    for (int sig : changed)
        EXPECT_TRUE(in(kMainThreadSignals, sig) || in(kFaultSignals, sig)) << sigabbrev_np(sig);
    for (const auto& [sig, action] : after)
        EXPECT_TRUE(before.at(sig) == action) << sigabbrev_np(sig) << " is not put back";
}

}  // namespace
}  // namespace tarnwick::term
