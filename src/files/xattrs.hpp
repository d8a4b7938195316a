#pragma once

// A file's extended attributes (ACLs and security labels among them), so that a file made
// to replace another can carry exactly what the old one had.

#include <map>
#include <optional>
#include <string>

namespace tarnwick {

// Name to value. A file system without extended attributes gives the empty set.
using ExtendedAttributes = std::map<std::string, std::string>;

// None when they cannot be read: that counts as having some that cannot be reproduced.
[[nodiscard]] std::optional<ExtendedAttributes> attributes_of(const char* path);
[[nodiscard]] std::optional<ExtendedAttributes> attributes_of(int fd);

// Makes the attributes of the open file `fd` exactly `wanted`: sets each, removes any other
// (one a folder's default ACL gave it, say). False when the system refuses one; the file
// then holds some mixture and is not to be used.
[[nodiscard]] bool set_attributes(int fd, const ExtendedAttributes& wanted);

}  // namespace tarnwick
