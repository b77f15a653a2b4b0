#pragma once
// Counts the heap allocations of the whole process: the driver defines the C allocation
// functions and hands each call on to the C library's own, counting it first. The module, loaded
// with dlopen, and every library it uses (nanomsg, protobuf, POCO) reach these through the
// driver's exported symbols, so a figure counts what the module and its links allocate.
//
// Threads: any thread may allocate; each counts in a slot of its own (by first use), so counting
// adds no shared cache line to the paths being measured. Frees are not counted.

#include <cstdint>

namespace Torvin::Bench {

// Allocations made so far by all threads of this process.
std::uint64_t HeapAllocations();

}  // namespace Torvin::Bench
