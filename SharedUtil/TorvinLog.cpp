#include "TorvinLog.h"

#include <cstring>

namespace Torvin {

CallGate& LogGate() noexcept {
    static CallGate gate;
    return gate;
}

const char* QualifiedFunctionName(const char* prettyFunction) {
    const char* const begin = prettyFunction;
    const char* end = std::strchr(begin, '(');
    if (end == nullptr) {
        return prettyFunction;  // a string literal of static storage already
    }
    // Walk back from the parameter list to the blank that ends the return type, skipping
    // blanks inside template arguments ("std::map<int, int> Torvin::F()").
    const char* start = end;
    int templateDepth = 0;
    while (start > begin) {
        const char previous = start[-1];
        if (previous == '>') {
            ++templateDepth;
        } else if (previous == '<') {
            --templateDepth;
        } else if (previous == ' ' && templateDepth == 0) {
            break;
        }
        --start;
    }
    const auto length = static_cast<std::size_t>(end - start);
    char* const name = new char[length + 1];
    std::memcpy(name, start, length);
    name[length] = '\0';
    return name;
}

}  // namespace Torvin
