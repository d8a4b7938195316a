#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/protocol_words.hpp"
#include "core/cli.hpp"
#include "core/small_file.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t FIELD_COUNT = 9;
// Declaration order: the key order of the file and the element order of the array form.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "host",     "port",  "api_key",         "protocol",        "remote",
    "quic_url", "depth", "tunnel_quic_url", "tunnel_ibkr_host"};
constexpr std::size_t PORT = 1;
constexpr std::size_t DEPTH = 6;
constexpr std::size_t REQUIRED_ARRAY_ELEMENTS = 3;

std::optional<std::string>* text_field(SavedSettings& s, std::size_t index) {
    switch (index) {
        case 0:
            return &s.host;
        case 2:
            return &s.api_key;
        case 3:
            return &s.protocol;
        case 4:
            return &s.remote;
        case 5:
            return &s.quic_url;
        case 7:
            return &s.tunnel_quic_url;
        case 8:
            return &s.tunnel_ibkr_host;
        default:
            return nullptr;
    }
}

Error os_error(int code) {
    return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

// A strict reader: every event is checked against the record's shape as it arrives,
// and the first thing out of place ends the parse.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    SavedSettings result;

    bool null() override { return value_event(Scalar::Null); }
    bool boolean(bool) override { return value_event(Scalar::Other); }
    bool number_integer(number_integer_t) override {
        // Only negative numbers arrive here, "-0" included.
        return value_event(Scalar::Other);
    }
    bool number_unsigned(number_unsigned_t value) override {
        unsigned_ = value;
        return value_event(Scalar::Unsigned);
    }
    bool number_float(number_float_t, const string_t&) override {
        return value_event(Scalar::Other);
    }
    bool string(string_t& value) override {
        string_ = &value;
        return value_event(Scalar::String);
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return container_start(Top::Object); }
    bool start_array(std::size_t) override { return container_start(Top::Array); }
    bool end_object() override { return container_end(); }
    bool end_array() override { return container_end(); }

    bool key(string_t& key) override {
        if (skip_depth_ > 0 || depth_ != 1) return true;
        current_ = FIELD_COUNT;
        for (std::size_t i = 0; i < FIELD_COUNT; ++i)
            if (FIELD_NAMES[i] == key) current_ = i;
        if (current_ == FIELD_COUNT) return true;  // unknown: its value is skipped
        if (seen_.test(current_)) return false;
        seen_.set(current_);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Top : std::uint8_t { None, Object, Array };
    enum class Scalar : std::uint8_t { Null, Unsigned, String, Other };

    // The field the next value at depth 1 belongs to; FIELD_COUNT for an unknown key.
    std::size_t target() {
        if (top_ == Top::Array) return element_++;
        return current_;
    }

    bool container_start(Top kind) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (depth_ == 0) {
            top_ = kind;
            depth_ = 1;
            return true;
        }
        // A container at depth 1: fine only as the value of an unknown key.
        if (top_ == Top::Object && current_ == FIELD_COUNT) {
            skip_depth_ = 1;
            return true;
        }
        return false;
    }

    bool container_end() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (top_ == Top::Array && element_ < REQUIRED_ARRAY_ELEMENTS) return false;
        depth_ = 0;
        return true;
    }

    bool value_event(Scalar kind) {
        if (skip_depth_ > 0) return true;
        if (depth_ == 0) return false;  // the document must be an object or an array
        std::size_t field = target();
        if (field >= FIELD_COUNT) return top_ == Top::Object;  // unknown key, or a tenth element
        if (kind == Scalar::Null) return true;
        if (field == PORT || field == DEPTH) {
            if (kind != Scalar::Unsigned) return false;
            if (field == PORT) {
                if (unsigned_ > std::numeric_limits<std::uint16_t>::max()) return false;
                result.port = static_cast<std::uint16_t>(unsigned_);
            } else {
                if (unsigned_ > std::numeric_limits<std::size_t>::max()) return false;
                result.depth = static_cast<std::size_t>(unsigned_);
            }
            return true;
        }
        if (kind != Scalar::String) return false;
        *text_field(result, field) = std::move(*string_);
        return true;
    }

    Top top_ = Top::None;
    int depth_ = 0;
    int skip_depth_ = 0;
    std::size_t current_ = FIELD_COUNT;
    std::size_t element_ = 0;
    std::bitset<FIELD_COUNT> seen_;
    std::uint64_t unsigned_ = 0;
    string_t* string_ = nullptr;
};

// Numbers no field can hold (written with a fraction or an exponent, or with more digits
// than 64 bits allow) are all alike to the reader: refused in a field's place and skipped
// elsewhere. The JSON library refuses one beyond a double's range (1e999) outright,
// whatever key it belongs to, so each is rewritten as 0.0 before parsing. Only complete,
// well-formed number tokens are rewritten, so nothing malformed becomes valid.
constexpr std::size_t MAX_INTEGER_DIGITS = 20;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `token` is an RFC 8259 number, and whether it is one that no field can hold.
bool is_unholdable_number(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < token.size() && is_digit(token[i])) ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    const std::size_t integer_start = i;
    const std::size_t integer_digits = digits();
    if (integer_digits == 0 || (integer_digits > 1 && token[integer_start] == '0')) return false;
    bool unholdable = integer_digits > MAX_INTEGER_DIGITS;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) return false;
        unholdable = true;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (digits() == 0) return false;
        unholdable = true;
    }
    return i == token.size() && unholdable;
}

std::string rewrite_unholdable_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {  // copied as it is, escapes included
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '-' || is_digit(c)) {
            std::size_t end = i;
            while (end < text.size() &&
                   (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                    text[end] == 'E' || text[end] == '+' || text[end] == '-'))
                ++end;
            auto token = text.substr(i, end - i);
            out.append(is_unholdable_number(token) ? std::string_view("0.0") : token);
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20)
                    out.append(fmt::format("\\u{:04x}", c));
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

// A settings file is a few hundred bytes; anything past this is not one of ours.
constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t{1} << 20;
// The file holds the API key: a new one is readable by its owner only.
constexpr mode_t SETTINGS_MODE = 0600;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and gives close's own failure, which may be the first word of a full disk.
    Result<void> close() {
        const int f = std::exchange(fd, -1);
        if (::close(f) != 0) return fail(os_error(errno));
        return {};
    }
};

Result<void> write_all(int fd, std::string_view text, std::optional<off_t> at = std::nullopt) {
    while (!text.empty()) {
        ssize_t n = at ? ::pwrite(fd, text.data(), text.size(), *at)
                       : ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return fail(os_error(EIO));
        text.remove_prefix(static_cast<std::size_t>(n));
        if (at) *at += n;
    }
    return {};
}

// Extended attributes (ACLs among them) that a new file would not carry over. A file
// system without them has none; a failure to look counts as having some.
bool has_xattrs(ssize_t listed) {
    return listed != 0 && !(listed < 0 && (errno == ENOTSUP || errno == ENOSYS));
}

// The file itself takes the text, so whatever it is stays so: a link's target, a hard link,
// a bind mount, a file with attributes, a device. Room is taken before anything is written
// and the old text cut only after the new one is in, so a file that cannot grow to the
// new text keeps its old one whole.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text) {
    // O_NOFOLLOW: the links the user may have are already followed, and a link that stands
    // here now has been put there by someone else. O_NONBLOCK: a FIFO without a reader
    // fails instead of holding the display.
    Fd file(::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                   SETTINGS_MODE));
    if (file.fd < 0) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) {
        if (int flags = ::fcntl(file.fd, F_GETFL); flags >= 0)
            (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
        if (auto all = write_all(file.fd, text); !all) return all;
        return file.close();
    }
    const auto size = static_cast<off_t>(text.size());
    if (size > info.st_size) {
        // A file system that cannot reserve is written all the same.
        const int code = ::posix_fallocate(file.fd, 0, size);
        if (code != 0 && code != EOPNOTSUPP && code != EINVAL) return fail(os_error(code));
    }
    auto written = write_all(file.fd, text, off_t{0});
    if (!written) {
        // What was reserved past the old text goes again; what was overwritten is lost.
        if (size > info.st_size) (void)::ftruncate(file.fd, info.st_size);
        return written;
    }
    if (::ftruncate(file.fd, size) != 0) return fail(os_error(errno));
    if (::fsync(file.fd) != 0) return fail(os_error(errno));
    return file.close();
}

// Writes a new file beside `path` and renames it over it, so that a reader and a crash see
// the old text or the new one. The new file takes the owner, group and mode of the `old`
// one. Gives false, with nothing changed, where that cannot be done: then the file is to
// be written in place. A failed write is the error, and the old file stays as it was.
std::expected<bool, Error> replace_by_rename(const std::filesystem::path& path,
                                             std::string_view text, const struct stat* old) {
    std::string temp = path.string() + ".XXXXXX";
    // mkostemp opens with O_CREAT|O_EXCL: it never opens an existing file or follows a link.
    Fd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.fd < 0) return false;  // a folder we may not add to, for one
    struct Unlink {
        const std::string& path;
        bool armed = true;
        ~Unlink() {
            if (armed) ::unlink(path.c_str());
        }
    } discard{temp};
    if (old != nullptr) {
        struct stat made {};
        if (::fstat(file.fd, &made) != 0) return false;
        if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
            ::fchown(file.fd, old->st_uid, old->st_gid) != 0)
            return false;  // another user's file, or a group we are not in
        // Attributes the folder hands to new files (a default ACL) would be new to it.
        if (has_xattrs(::flistxattr(file.fd, nullptr, 0))) return false;
        if (::fchmod(file.fd, old->st_mode & 07777) != 0) return false;
    }
    if (auto all = write_all(file.fd, text); !all) return std::unexpected(all.error());
    if (::fsync(file.fd) != 0) return std::unexpected(os_error(errno));
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    // EBUSY for a bind-mounted file, for one.
    if (::rename(temp.c_str(), path.c_str()) != 0) return false;
    discard.armed = false;
    // Best effort: make the rename itself durable.
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

// A crash-safe replacement where it keeps everything the old file had, the write in place
// where it cannot. A link is followed to the file it names, as opening the path would,
// unless it lies where other users can write: such a link is replaced, never followed.
Result<void> write_settings_file(const std::filesystem::path& path, std::string_view text) {
    auto followed = follow_own_links(path);
    if (!followed) return fail(os_error(followed.error()));
    const std::filesystem::path& target = followed->path;
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    const bool regular = exists && S_ISREG(old.st_mode);
    // A folder, a FIFO or a device is written as it stands (and a folder refuses).
    if (exists && !regular && !S_ISLNK(old.st_mode)) return write_in_place(target, text);
    if (regular && (old.st_nlink > 1 || has_xattrs(::llistxattr(target.c_str(), nullptr, 0))))
        return write_in_place(target, text);
    auto replaced = replace_by_rename(target, text, regular ? &old : nullptr);
    if (!replaced) return fail(std::move(replaced.error()));
    if (*replaced) return {};
    // Never on a link in a shared folder: the open refuses to follow it.
    return write_in_place(target, text);
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !cli::is_valid_utf8(home)) return std::nullopt;
    return std::filesystem::path(home) / ".config" / "pelorin" / "tarnwick-tui.json";
}

std::optional<SavedSettings> parse_saved_settings(std::string_view text) {
    if (!cli::is_valid_utf8(text)) return std::nullopt;
    // The JSON library skips a byte-order mark by itself; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    const std::string rewritten = rewrite_unholdable_numbers(text);
    SettingsReader reader;
    try {
        if (!nlohmann::json::sax_parse(rewritten, &reader, nlohmann::json::input_format_t::json,
                                       true))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.result);
}

SavedSettings load_saved_settings() {
    auto path = settings_path();
    if (!path) return {};
    // A FIFO, a device or a huge file is no settings file: ignored like a malformed one.
    auto text = read_small_regular_file(path->c_str(), MAX_SETTINGS_BYTES);
    if (!text) return {};
    return parse_saved_settings(*text).value_or(SavedSettings{});
}

std::string render_saved_settings(const SavedSettings& s) {
    std::string out = "{";
    auto key = [&out](std::string_view name) {
        out.append("\n  ");
        append_json_string(out, name);
        out.append(": ");
    };
    auto text = [&](std::string_view name, const std::optional<std::string>& value) {
        key(name);
        if (value)
            append_json_string(out, *value);
        else
            out.append("null");
    };
    auto number = [&](std::string_view name, auto value) {
        key(name);
        out.append(value ? fmt::format("{}", *value) : std::string("null"));
    };
    text("host", s.host);
    out.push_back(',');
    number("port", s.port);
    out.push_back(',');
    text("api_key", s.api_key);
    out.push_back(',');
    text("protocol", s.protocol);
    out.push_back(',');
    text("remote", s.remote);
    out.push_back(',');
    text("quic_url", s.quic_url);
    out.push_back(',');
    number("depth", s.depth);
    out.push_back(',');
    text("tunnel_quic_url", s.tunnel_quic_url);
    out.push_back(',');
    text("tunnel_ibkr_host", s.tunnel_ibkr_host);
    out.append("\n}");
    return out;
}

Result<void> save_settings(const SavedSettings& settings) {
    auto path = settings_path();
    if (!path) return {};
    if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return fail(os_error(ec.value()));
    }
    return write_settings_file(*path, render_saved_settings(settings));
}

void apply_saved_settings(const SavedSettings& s, Args& args) {
    if (s.host) args.host = *s.host;
    if (s.port) args.port = *s.port;
    if (s.api_key) args.api_key = *s.api_key;
    if (s.protocol) {
        args.protocol = *s.protocol;
        args.direct = *s.protocol == protocol_word::kDirect;
    }
    if (s.remote) args.remote = *s.remote;
    if (s.quic_url) args.quic_url = *s.quic_url;
    if (s.depth) args.depth = *s.depth;
    if (s.tunnel_quic_url) args.tunnel_quic_url = *s.tunnel_quic_url;
    if (s.tunnel_ibkr_host) args.tunnel_ibkr_host = *s.tunnel_ibkr_host;
}

}  // namespace tarnwick
