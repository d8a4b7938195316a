#include "config/settings.hpp"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "config/settings_layout.hpp"
#include "core/utf8.hpp"
#include "files/lock.hpp"
#include "files/replace.hpp"
#include "files/small_file.hpp"

namespace tarnwick {

namespace {

// A settings file is a few hundred bytes; anything past this is not one of ours.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

SavedSettings load_by(LockDeadline deadline) {
    auto path = settings_path();
    if (!path) return {};
    // A FIFO, a device or a huge file is no settings file: ignored like a malformed one.
    // A save that writes the file in place holds its lock: the load waits for the whole text.
    auto text =
        read_small_regular_file(path->c_str(), kMaxSettingsBytes, ReadLock::Shared, deadline);
    if (!text) return {};
    return parse_saved_settings(*text).value_or(SavedSettings{});
}

Result<void> save_by(const SavedSettings& settings, LockDeadline deadline) {
    auto path = settings_path();
    if (!path) return {};
    if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return fail(os_error(ec.value()));
    }
    return replace_file_text(*path, render_saved_settings(settings), deadline);
}

// The lock wait of the dialog's last Enter, from its load until the reload takes it. The
// display and the feed loop take turns on it; the mutex keeps it whole wherever they run.
class DialogWait {
  public:
    LockDeadline begin() {
        std::lock_guard lock(mutex_);
        deadline_ = LockDeadline::after(kLockWait);
        return *deadline_;
    }
    LockDeadline go_on() {
        std::lock_guard lock(mutex_);
        if (!deadline_) deadline_ = LockDeadline::after(kLockWait);
        return *deadline_;
    }
    LockDeadline end() {
        std::lock_guard lock(mutex_);
        const LockDeadline deadline = deadline_.value_or(LockDeadline::after(kLockWait));
        deadline_.reset();
        return deadline;
    }

  private:
    std::mutex mutex_;
    std::optional<LockDeadline> deadline_;
};

DialogWait& dialog_wait() {
    static DialogWait wait;
    return wait;
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !utf8::is_valid(home)) return std::nullopt;
    return std::filesystem::path(home) / ".config" / "pelorin" / "tarnwick-tui.json";
}

SavedSettings load_saved_settings() {
    return load_by(LockDeadline::after(kLockWait));
}

Result<void> save_settings(const SavedSettings& settings) {
    return save_by(settings, LockDeadline::after(kLockWait));
}

SavedSettings load_before_dialog_save() {
    return load_by(dialog_wait().begin());
}

Result<void> save_from_dialog(const SavedSettings& settings) {
    return save_by(settings, dialog_wait().go_on());
}

SavedSettings reload_after_dialog_save() {
    return load_by(dialog_wait().end());
}

void apply_saved_settings(const SavedSettings& s, Args& args) {
    fields::for_each_field<SavedSettings>([&](const auto& field) {
        const auto& value = s.*field.member;
        if (!value) return;
        args.*field.target = *value;
        if (field.also != nullptr) field.also(*value, args);
    });
}

}  // namespace tarnwick
