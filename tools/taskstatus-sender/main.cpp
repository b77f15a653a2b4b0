// torvin-taskstatus-sender [--hex] <pid> <status> <task id>
//
// Finds the task-id window of process <pid> (class "TaskIDNotifierWinClass", title
// "TORVIN_MSGWND_<pid>") and sends it WM_COPYDATA with <status> in dwData and the task id
// followed by a NUL byte. With --hex the task id is given as hexadecimal bytes ("61620063") and
// sent exactly as given, without a NUL added. Only a window of this sender's own user is
// found and sent to: one that another user runs counts as no window.
//
// Exit status: 0 answered, 1 no such window, 2 the window refused or did not answer, 64 usage.

#include "TaskStatusSend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kUsage = 64;

bool ParseHex(const char* text, std::vector<char>& bytes) {
    const std::size_t length = std::strlen(text);
    if (length % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < length; i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) {
            return false;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

bool ParseNumber(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return *text != '\0' && *end == '\0';
}

int Usage() {
    std::fprintf(stderr, "usage: torvin-taskstatus-sender [--hex] <pid> <status> <task id>\n");
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    const bool hex = argc > 1 && std::strcmp(argv[1], "--hex") == 0;
    if (hex) {
        ++next;
    }
    unsigned long pid = 0;
    unsigned long status = 0;
    if (argc - next != 3 || !ParseNumber(argv[next], pid) || !ParseNumber(argv[next + 1], status)) {
        return Usage();
    }
    std::vector<char> taskId;
    if (hex) {
        if (!ParseHex(argv[next + 2], taskId)) {
            return Usage();
        }
    } else {
        const char* text = argv[next + 2];
        taskId.assign(text, text + std::strlen(text) + 1);
    }

    long answer = 0;
    std::string error;
    switch (Torvin::TaskStatus::SendTaskStatus(pid, status, std::move(taskId), answer, error)) {
        case Torvin::TaskStatus::SendResult::Answered:
            break;
        case Torvin::TaskStatus::SendResult::NoWindow:
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        case Torvin::TaskStatus::SendResult::NotAnswered:
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
    }
    std::printf("%ld\n", answer);
    return 0;
}
