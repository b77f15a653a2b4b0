// A host process for the scenarios that end the process or unload the module:
//   torvin-client-scenario-host load
//   torvin-client-scenario-host exit <task id>      connect, send, exit while echoes arrive
//   torvin-client-scenario-host dlclose <task id>   the same, then dlclose, dlopen and again,
//                                                   exiting with the module still mapped
//   torvin-client-scenario-host oversize <task id>  connect, then send a payload just below
//                                                   2^31 bytes whose copy cannot be allocated
// It links nothing of the module's dependencies, so a dlclose unloads them as well.
// Exit status: 0 when every step worked, 1 otherwise.

#include "ModuleHarness.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace ClientTest;

bool Connect(ModuleApi& api, const std::string& taskId, Recorder& recorder) {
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
    return true;
}

bool ConnectAndSend(const std::string& taskId, Recorder& recorder) {
    ModuleApi api;
    if (!Connect(api, taskId, recorder)) {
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

// The bytes of address space this process has mapped.
rlim_t AddressSpaceInUse() {
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        pages = 0;
    }
    if (statm != nullptr) {
        std::fclose(statm);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// The payload is a readable mapping without backing pages, made before the address space is
// capped 512 MiB above its use: its copy in the module cannot be allocated. True when that send
// failed with -7 and a small one after it was accepted.
bool SendOversize(const std::string& taskId, Recorder& recorder) {
    ModuleApi api;
    if (!Connect(api, taskId, recorder)) {
        return false;
    }
    const std::size_t size = 0x7FFFFFFF;
    void* payload =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    rlimit limit{};
    if (payload == MAP_FAILED || getrlimit(RLIMIT_AS, &limit) != 0) {
        std::perror("mmap or getrlimit");
        return false;
    }
    limit.rlim_cur = AddressSpaceInUse() + (rlim_t{512} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::perror("setrlimit");
        return false;
    }
    const int oversize = api.send(1, static_cast<const char*>(payload), size);
    const int small = api.send(1, "abc", 3);
    std::fprintf(stderr, "oversize send %d, small send %d\n", oversize, small);
    return oversize == -7 && small == 3;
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
    if (mode == "oversize") {
        return SendOversize(argv[2], recorder) ? 0 : 1;
    }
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
