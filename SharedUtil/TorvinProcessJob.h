#pragma once
// The processes of the job that holds the current process. Thread safety: any thread; each
// call queries the system afresh and may block briefly on its files.

#include "QuintarisCommonHelper.h"

#include <vector>

struct JobProcessInfo {
    DWORD pid;
    Torvin::WideString name;  // full image path; empty when the process cannot be opened
};

// The job's processes in the job's order, the current process among them. Empty when the
// process is in no job (silently) or the query fails (logged). Never throws out.
std::vector<JobProcessInfo> Torvin_QueryJobObjectProcess();
