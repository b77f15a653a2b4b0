#include "TorvinLog.h"

#include <cstring>

namespace Torvin {

std::string QualifiedFunctionName(const char* prettyFunction) {
    const char* const begin = prettyFunction;
    const char* end = std::strchr(begin, '(');
    if (end == nullptr) {
        return prettyFunction;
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
    return std::string(start, end);
}

}  // namespace Torvin
