#pragma once
// For hosts that log through spdlog (the same spdlog release as the module's): hands the module
// the host's logger, through which every later line of the module is written.
//
// Ownership: the module keeps a reference to the logger for the rest of its life.
// Threads: call it before vq_client_start; the module's threads read the logger without a lock.
// Throws spdlog::spdlog_ex when a logger of the same name is already registered in the module
// (the same logger handed over twice, or one named "Torvin_Default"); the module's logging then
// stays as it was. A null logger changes nothing.

#include "TorvinDataChannel.h"

#include <spdlog/logger.h>

#include <memory>

extern "C" TORVIN_DC_API void RegiterLoggerInModule(std::shared_ptr<spdlog::logger> logger);
