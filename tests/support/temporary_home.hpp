#pragma once

// A HOME of its own while it lives: a fresh folder below /tmp, put back (with the HOME from
// before, or none) and removed at the end, whatever the test set HOME to meanwhile.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace tarnwick::test {

class TemporaryHome {
  public:
    // `prefix`: the folder's name before its random part, to tell the tests' folders apart.
    explicit TemporaryHome(const std::string& prefix) {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::setenv("HOME", pattern.c_str(), 1);
    }
    ~TemporaryHome() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    // Empty when no folder could be made.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path settings_file() const {
        return path_ / ".config" / "pelorin" / "tarnwick-tui.json";
    }
    void write_settings(const std::string& text) const {
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary) << text;
    }

  private:
    std::filesystem::path path_;
    std::optional<std::string> saved_;
};

}  // namespace tarnwick::test
