#include "config/settings.hpp"

#include <cstddef>
#include <cstdlib>
#include <system_error>

#include "config/settings_layout.hpp"
#include "core/utf8.hpp"
#include "files/replace.hpp"
#include "files/small_file.hpp"

namespace tarnwick {

namespace {

// A settings file is a few hundred bytes; anything past this is not one of ours.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !utf8::is_valid(home)) return std::nullopt;
    return std::filesystem::path(home) / ".config" / "pelorin" / "tarnwick-tui.json";
}

SavedSettings load_saved_settings() {
    auto path = settings_path();
    if (!path) return {};
    // A FIFO, a device or a huge file is no settings file: ignored like a malformed one.
    // A save that writes the file in place holds its lock: the load waits for the whole text.
    auto text = read_small_regular_file(path->c_str(), kMaxSettingsBytes, ReadLock::Shared);
    if (!text) return {};
    return parse_saved_settings(*text).value_or(SavedSettings{});
}

Result<void> save_settings(const SavedSettings& settings) {
    auto path = settings_path();
    if (!path) return {};
    if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return fail(os_error(ec.value()));
    }
    return replace_file_text(*path, render_saved_settings(settings));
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
