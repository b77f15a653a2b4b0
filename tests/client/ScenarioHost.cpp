// A host process for the scenarios that end the process or unload the module:
//   torvin-client-scenario-host load
//   torvin-client-scenario-host exit <task id>      connect, send, exit while echoes arrive
//   torvin-client-scenario-host dlclose <task id>   the same, then dlclose, dlopen and again,
//                                                   exiting with the module still mapped
// It links nothing of the module's dependencies, so a dlclose unloads them as well.
// Exit status: 0 when every step worked, 1 otherwise.

#include "ModuleHarness.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace ClientTest;

bool ConnectAndSend(const std::string& taskId, Recorder& recorder) {
    ModuleApi api;
    std::string error;
    if (!api.Load(TORVIN_MODULE_PATH, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    if (api.start(taskId.c_str(), OnConnected, OnData, OnDisconnected, &recorder) != 0 ||
        !recorder.WaitFor([](const Recorder& r) { return r.m_connected > 0; })) {
        std::fprintf(stderr, "no connection\n");
        return false;
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&api, t] {
            const std::string payload(1000 + t * 30000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) {
                api.send(1, payload.data(), payload.size());
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // Leave with echoes still streaming in.
    recorder.WaitFor([](const Recorder& r) { return !r.m_payloads.empty(); });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load") {
        ModuleApi api;
        std::string error;
        return api.Load(TORVIN_MODULE_PATH, error) ? 0 : 1;
    }
    if (argc < 3) {
        return 1;
    }
    static Recorder recorder;  // outlives the module's threads at exit
    if (mode == "exit") {
        if (!ConnectAndSend(argv[2], recorder)) {
            return 1;
        }
        std::exit(0);
    }
    if (mode == "dlclose") {
        // The module stays mapped across dlclose; a new dlopen finds the same client.
        for (int round = 0; round < 2; ++round) {
            static Recorder roundRecorders[2];  // outlive the module's threads at exit
            Recorder& roundRecorder = roundRecorders[round];
            if (!ConnectAndSend(argv[2], roundRecorder)) {
                return 1;
            }
            void* handle = dlopen(TORVIN_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
            dlclose(handle);  // the reference of RTLD_NOLOAD
            dlclose(handle);  // the reference of the load
        }
        return 0;
    }
    return 1;
}
