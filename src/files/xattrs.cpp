#include "files/xattrs.hpp"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tarnwick {

namespace {

// Names and values are small (a label, an ACL of a few entries); a file whose attributes
// keep growing between two looks is given up on after a few.
constexpr int kSizeRetries = 4;

bool unsupported(int code) {
    return code == ENOTSUP || code == ENOSYS;
}

// Calls `get(buffer, size)` as the xattr calls are called: with size 0 for the size, then
// for the bytes, again when they grew in between.
template <class Get>
std::optional<std::string> fetch(Get get) {
    for (int attempt = 0; attempt < kSizeRetries; ++attempt) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t got = get(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

template <class List, class Get>
std::optional<ExtendedAttributes> collect(List list, Get get) {
    auto names = fetch(list);
    if (!names) {
        if (unsupported(errno)) return ExtendedAttributes{};
        return std::nullopt;
    }
    ExtendedAttributes attributes;
    std::string_view rest = *names;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string name(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (name.empty()) continue;
        auto value =
            fetch([&](char* buffer, std::size_t size) { return get(name.c_str(), buffer, size); });
        if (!value) return std::nullopt;
        attributes.emplace(name, std::move(*value));
    }
    return attributes;
}

}  // namespace

std::optional<ExtendedAttributes> attributes_of(const char* path) {
    return collect([&](char* buffer, std::size_t size) { return ::llistxattr(path, buffer, size); },
                   [&](const char* name, char* buffer, std::size_t size) {
                       return ::lgetxattr(path, name, buffer, size);
                   });
}

std::optional<ExtendedAttributes> attributes_of(int fd) {
    return collect([&](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); },
                   [&](const char* name, char* buffer, std::size_t size) {
                       return ::fgetxattr(fd, name, buffer, size);
                   });
}

bool set_attributes(int fd, const ExtendedAttributes& wanted) {
    auto present = attributes_of(fd);
    if (!present) return false;
    for (const auto& [name, value] : *present) {
        if (!wanted.contains(name) && ::fremovexattr(fd, name.c_str()) != 0) return false;
    }
    for (const auto& [name, value] : wanted) {
        auto it = present->find(name);
        if (it != present->end() && it->second == value) continue;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

}  // namespace tarnwick
