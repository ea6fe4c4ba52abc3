// Files that carry secrets (parameter texts with passwords, the robot's
// credentials): read only when they are regular files of this user that no
// one else may read or write.
#pragma once

#include <map>
#include <string>

namespace addonhost {

// The whole content of a 0600 (or stricter) file owned by this user; raises
// std::runtime_error naming the file when it is anything else.
std::string ReadPrivateFile(const std::string& path);

// "name=value" lines (blank lines and lines starting with "#" skipped),
// names as written; a later line of the same name wins.
std::map<std::string, std::string> ParseNameValueLines(const std::string& text);

}  // namespace addonhost
