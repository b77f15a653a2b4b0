#pragma once
// The module's configuration from environment variables. A setting is read at the moment it is
// needed, never cached: each call looks the variable up afresh, so a change the host makes
// before a start counts at that start.
//
// Any thread; nothing is kept between calls. No call lets an exception of the lookup out.

#include <optional>
#include <string>

namespace Torvin {

// The variable's value, which may be the empty text; nullopt when it is not set or cannot be
// read. Then `why`, when given, holds the lookup's error text: "Not found" for a variable that is
// not set, empty for an error that carries no text.
std::optional<std::string> ReadEnvironment(const char* name, std::string* why = nullptr);

// The variable's value, or the empty text when it is not set or cannot be read.
std::string ReadEnvironmentOrEmpty(const char* name);

}  // namespace Torvin
