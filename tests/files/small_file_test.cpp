// The bounded read of a small file, reached as the viewer reaches it: by a settings load.
// What is no regular file of a sane size loads as nothing, at once.

#include "files/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include "config/settings.hpp"
#include "config/settings_support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace settings_support;


// Runs load_saved_settings on a thread of its own; a load that hangs fails the test
// instead of stalling the suite, after `unblock` has been tried.
SavedSettings load_within_bounds(const std::function<void()>& unblock) {
    constexpr auto LOAD_BOUND = std::chrono::seconds(60);
    auto loaded = std::async(std::launch::async, [] { return load_saved_settings(); });
    if (loaded.wait_for(LOAD_BOUND) != std::future_status::ready) {
        ADD_FAILURE() << "load_saved_settings did not return";
        unblock();
        if (loaded.wait_for(LOAD_BOUND) != std::future_status::ready) std::abort();
    }
    return loaded.get();
}

TEST_F(SettingsFile, FifoDeviceAndHugeFilesLoadAsAllAbsentAtOnce) {
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Opening the FIFO's other end lets a reader that waits in open() go on.
    auto open_writer = [this] {
        int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    EXPECT_EQ(load_within_bounds(open_writer), SavedSettings{});

    fs::remove(file());
    fs::create_symlink("/dev/zero", file());
    EXPECT_EQ(load_within_bounds([] {}), SavedSettings{});

    // Valid, but past 1 MiB: no settings file is that large.
    fs::remove(file());
    const std::string valid = "{\"port\": 7}";
    write(file(), valid + std::string((1u << 20) - valid.size(), ' '));
    EXPECT_EQ(load_saved_settings(), only_port(7));
    write(file(), valid + std::string((1u << 20) - valid.size() + 1, ' '));
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
}

}  // namespace
}  // namespace tarnwick
