#pragma once

// A forked child that runs as a numeric user and group with no entry in the account
// databases, optionally with entries added to those databases in a mount namespace of its
// own (the files bind-mounted over /etc/passwd and /etc/group there), so that a group's
// members can be chosen without touching the machine's accounts.

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarnwick::account_support {

inline constexpr uid_t kNumericUser = 23456;
inline constexpr gid_t kNumericGroup = 23457;

// Why the numeric account cannot be used here, or nothing.
inline std::optional<std::string> numeric_account_unavailable() {
    if (::geteuid() != 0) return std::string("only root can become another user");
    if (::getpwuid(kNumericUser) != nullptr || ::getgrgid(kNumericGroup) != nullptr)
        return std::string("the numeric user or group has an entry here");
    return std::nullopt;
}

// In the child: adds `passwd_line` and `group_line` (when not empty) to the databases, as
// files below `scratch`, then becomes the numeric user with `gid` as its only group.
inline std::optional<std::string> become_numeric_user(const std::string& passwd_line,
                                                      const std::string& group_line,
                                                      const std::filesystem::path& scratch,
                                                      gid_t gid = kNumericGroup) {
    if (!passwd_line.empty() || !group_line.empty()) {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no private mounts: ") + std::strerror(errno);
        std::error_code ec;
        std::filesystem::create_directories(scratch, ec);
        for (const auto& [database, line] :
             {std::pair<std::string, std::string>{"/etc/passwd", passwd_line},
              std::pair<std::string, std::string>{"/etc/group", group_line}}) {
            if (line.empty()) continue;
            std::stringstream text;
            text << std::ifstream(database).rdbuf();
            const auto copy = scratch / std::filesystem::path(database).filename();
            std::ofstream(copy) << text.str() << line << "\n";
            std::filesystem::permissions(copy, std::filesystem::perms(0644), ec);
            if (::mount(copy.c_str(), database.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("no bind mount over ") + database + ": " + std::strerror(errno);
        }
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(kNumericUser, kNumericUser, kNumericUser) != 0)
        return std::string("cannot become the numeric user: ") + std::strerror(errno);
    return std::nullopt;
}

// The database lines of the rows that decide whether a group is the user's alone.
struct GroupMembers {
    const char* name;
    std::string passwd_line;
    std::string group_line;
    bool ours;
};

inline const GroupMembers kGroupCases[] = {
    {"our group, with no entry", "", "", true},
    {"our group, listing only us", "me:x:23456:23457::/:/bin/false", "mine:x:23457:me", true},
    {"our group, another account's primary group", "other:x:23458:23457::/:/bin/false", "", false},
    {"our group, listing another account", "", "shared:x:23457:other", false},
};

}  // namespace tarnwick::account_support
