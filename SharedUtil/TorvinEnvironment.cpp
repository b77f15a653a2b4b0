#include "TorvinEnvironment.h"

#include <Poco/Environment.h>

#include <exception>

namespace Torvin {

std::optional<std::string> ReadEnvironment(const char* name, std::string* why) {
    try {
        return Poco::Environment::get(name);
    } catch (const std::exception& error) {
        if (why != nullptr) {
            *why = error.what();
        }
    } catch (...) {
        if (why != nullptr) {
            why->clear();
        }
    }
    return std::nullopt;
}

std::string ReadEnvironmentOrEmpty(const char* name) {
    return ReadEnvironment(name).value_or(std::string());
}

}  // namespace Torvin
