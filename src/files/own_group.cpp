#include "files/own_group.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

namespace {

// Room for one database entry: doubled while the lookup says it is too small, up to a bound
// that no real entry reaches (a group of some ten thousand members).
constexpr std::size_t kFirstEntryRoom = 16384;
constexpr std::size_t kMostEntryRoom = std::size_t{1} << 20;

enum class Lookup : unsigned char { Found, Missing, Failed };

// Runs a *_r lookup with room enough, as `lookup(buffer, size)` giving its error code and
// whether it found the entry.
template <class F>
Lookup with_room(std::vector<char>& buffer, F lookup) {
    for (std::size_t room = kFirstEntryRoom; room <= kMostEntryRoom; room *= 2) {
        buffer.resize(room);
        bool found = false;
        const int code = lookup(buffer.data(), buffer.size(), found);
        // Only "no error and no entry" is a missing entry: an error may hide one that exists.
        if (code == 0) return found ? Lookup::Found : Lookup::Missing;
        if (code != ERANGE) return Lookup::Failed;
    }
    return Lookup::Failed;
}

struct Me {
    uid_t uid;
    gid_t primary;
    std::optional<std::string> name;  // none without a passwd entry
};

std::optional<Me> me() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer;
    passwd entry{};
    passwd* found = nullptr;
    const Lookup looked = with_room(buffer, [&](char* room, std::size_t size, bool& hit) {
        const int code = ::getpwuid_r(uid, &entry, room, size, &found);
        hit = found != nullptr;
        return code;
    });
    if (looked == Lookup::Failed) return std::nullopt;
    if (looked == Lookup::Missing) return Me{uid, ::getegid(), std::nullopt};
    return Me{uid, entry.pw_gid, std::string(entry.pw_name)};
}

// Whether the account named `name` is us: our own name, or another name of our uid.
bool is_us(const Me& self, const char* name) {
    if (self.name && *self.name == name) return true;
    std::vector<char> buffer;
    passwd entry{};
    passwd* found = nullptr;
    const Lookup looked = with_room(buffer, [&](char* room, std::size_t size, bool& hit) {
        const int code = ::getpwnam_r(name, &entry, room, size, &found);
        hit = found != nullptr;
        return code;
    });
    return looked == Lookup::Found && entry.pw_uid == self.uid;
}

bool listed_members_are_us(const Me& self, gid_t gid) {
    std::vector<char> buffer;
    group entry{};
    group* found = nullptr;
    const Lookup looked = with_room(buffer, [&](char* room, std::size_t size, bool& hit) {
        const int code = ::getgrgid_r(gid, &entry, room, size, &found);
        hit = found != nullptr;
        return code;
    });
    if (looked == Lookup::Missing) return true;
    if (looked == Lookup::Failed) return false;
    for (char** member = entry.gr_mem; *member != nullptr; ++member)
        if (!is_us(self, *member)) return false;
    return true;
}

bool no_other_account_has_it_as_primary(const Me& self, gid_t gid) {
    std::vector<char> buffer(kFirstEntryRoom);
    bool alone = true;
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int code = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (code == ERANGE && buffer.size() < kMostEntryRoom) {
            buffer.resize(buffer.size() * 2);  // the same entry again, with more room
            continue;
        }
        if (code == ENOENT) break;  // the end
        if (code != 0 || found == nullptr) {
            alone = false;
            break;
        }
        if (entry.pw_gid == gid && entry.pw_uid != self.uid) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

}  // namespace

bool is_own_group(gid_t gid) {
    const auto self = me();
    if (!self || self->primary != gid) return false;
    return listed_members_are_us(*self, gid) && no_other_account_has_it_as_primary(*self, gid);
}

}  // namespace tarnwick
