#pragma once
// Where the module finds its task id when the host gives none.

#include <string>

// The first non-empty task id of: the environment variable TORVIN_ENV_TASKID (read narrow, then
// wide), the export Torvin_GetTaskId of an already loaded sandbox module (its answer is final,
// even an empty one), and the shared memory that a process of the host's job publishes under
// its process id. Empty when no source has one. Runs on the caller's thread, may block briefly
// on the system's files, takes no lock, logs nothing and throws nothing.
std::string Torvin_DataChannel_GetTaskId();
