#pragma once
// Child processes of the demo, started without a shell and waited for with a time limit.
// Any thread; nothing here blocks longer than the time limit it is given.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Torvin::Demo {

// This process's environment without the module's variables (TORVIN_ENV_...), plus `extra`
// ("NAME=value" each), so that each child reads only what the demo sets for it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

// Starts `argv[0]` with `argv` and `environment`; `input` and `output`, when not -1, become the
// child's standard input and output. The child's pid, or -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int input = -1, int output = -1);

// The child's exit status once it has ended; -1 when it ended by a signal, or when it was still
// running after `timeout` (it is then killed).
int WaitForExit(pid_t child, std::chrono::milliseconds timeout);

}  // namespace Torvin::Demo
