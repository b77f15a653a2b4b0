// A host of the data-channel module, written as an application would write it:
//
//   torvin-sample-host [--module <path>] [<task id>]
//
// It loads the module with dlopen (from <path>, or libTorvinDataChannel64.so beside this
// program), resolves the exports by name, registers the task-status callback and starts the
// client with the task id (without one the module looks it up, e.g. in TORVIN_ENV_TASKID). Once
// connected it registers the voice-assistant callback and greets the viewer with one text and
// one binary payload; it echoes every payload it receives and sends every line of its standard
// input as text. At the end of its input it stops the client and exits.
//
// It prints one line per event, payloads as "<verb> text|binary <size> bytes crc32 <hex>" with
// the first bytes of a text after a colon. Exit status: 0 after the stop; 1 when the module does
// not load or start, or no connection comes within 30 seconds; 64 for a wrong command line.

#include "ModuleExports.h"
#include "TorvinDataChannel.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace {

constexpr char kModuleFile[] = "libTorvinDataChannel64.so";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr int kShownTextBytes = 60;

std::string BesideThisProgram(const char* file) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    const std::string program(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return program.substr(0, program.rfind('/') + 1) + file;
}

// CRC-32 (IEEE 802.3), to tell payloads apart by a short number.
std::uint32_t Crc32(const char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void PrintPayload(const char* verb, int type, const char* data, std::size_t size) {
    const unsigned crc = Crc32(data, size);
    if (type == 1) {
        std::printf("%s binary %zu bytes crc32 %08x\n", verb, size, crc);
    } else {
        const int shown = static_cast<int>(std::min<std::size_t>(size, kShownTextBytes));
        std::printf("%s text %zu bytes crc32 %08x: %.*s\n", verb, size, crc, shown, data);
    }
}

// What the callbacks share with the main thread. Allocated once and never freed: the module
// still reports the link's close while it tears down at process exit.
struct Host {
    TorvinHost::ModuleApi module;
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;

    bool WaitConnected() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kConnectTimeout, [this] { return connected; });
    }
};

void Send(const TorvinHost::ModuleApi& module, const char* verb, int type, const char* data,
          std::size_t size) {
    const int sent = module.send(type, data, size);
    if (sent == static_cast<int>(size)) {
        PrintPayload(verb, type, data, size);
    } else {
        std::printf("send of %zu bytes refused (%d)\n", size, sent);
    }
}

// The link's thread, after each handshake answer that offers the data channel.
void OnConnected(void* userData) {
    auto* host = static_cast<Host*>(userData);
    std::printf("connected\n");
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->connected = true;
    }
    host->changed.notify_all();
}

// The link's thread: reason 1 when the server offers no data channel, 0 when the link closed.
void OnDisconnected(int reason, void*) {
    std::printf("disconnected (reason %d)\n", reason);
}

// The module's delivery thread, one payload at a time. Sending from here is allowed; the module
// copies the bytes before the call returns.
void OnData(int type, const char* data, std::size_t size, void* userData) {
    const auto* host = static_cast<const Host*>(userData);
    PrintPayload("received", type, data, size);
    Send(host->module, "echoed", type, data, size);
}

// The task-id window's thread, with the module's task lock held.
void OnTaskStatus(int status, const char* taskId, void*) {
    std::printf("task status %d for task %s\n", status, taskId);
}

// The module's voice-assistant thread; the record is valid only during the call.
void OnAiVoice(const vq_aivoice_data* audio, void*) {
    if (audio->type == 1) {
        std::printf("voice assistant url id %u: %.*s (nlg \"%.*s\")\n", audio->id,
                    static_cast<int>(audio->online_url_len), audio->online_url,
                    static_cast<int>(audio->nlg_len), audio->nlg);
    } else {
        std::printf("voice assistant audio id %u: %u bytes crc32 %08x last %u\n", audio->id,
                    audio->data_len, Crc32(audio->data, audio->data_len), audio->last);
    }
}

void Greet(const TorvinHost::ModuleApi& module) {
    const std::string text = "hello from the sample host";
    const char binary[] = {0x00, 0x01, 0x02, 0x03, '\xFC', '\xFD', '\xFE', '\xFF'};
    Send(module, "sent", 0, text.data(), text.size());
    Send(module, "sent", 1, binary, sizeof(binary));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line per event, also into a pipe
    std::string modulePath = BesideThisProgram(kModuleFile);
    std::string taskId;
    int next = 1;
    if (next + 1 < argc && std::strcmp(argv[next], "--module") == 0) {
        modulePath = argv[next + 1];
        next += 2;
    }
    if (next < argc) {
        taskId = argv[next++];
    }
    if (next != argc) {
        std::fprintf(stderr, "usage: torvin-sample-host [--module <path>] [<task id>]\n");
        return 64;
    }

    static Host* const host = new Host;
    // The module stays loaded until the process ends: its threads run until then, and it tears
    // itself down at exit.
    std::string error;
    if (!host->module.Load(modulePath.c_str(), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("loaded %s\n", modulePath.c_str());
    const TorvinHost::ModuleApi& module = host->module;
    module.registerTaskStatus(OnTaskStatus, nullptr);
    const int started = module.start(taskId.c_str(), OnConnected, OnData, OnDisconnected, host);
    if (started != 0) {
        std::printf("start failed (%d)\n", started);
        return 1;
    }
    std::printf("started with task id %s\n",
                taskId.empty() ? "(looked up by the module)" : taskId.c_str());
    if (!host->WaitConnected()) {
        std::printf("no connection\n");
        return 1;
    }
    const int voice = module.registerAiVoice(OnAiVoice, nullptr);
    if (voice == 0) {
        std::printf("voice assistant ready\n");
    } else {
        std::printf("voice assistant not offered (%d)\n", voice);
    }
    Greet(module);

    for (std::string line; std::getline(std::cin, line);) {
        Send(module, "sent", 0, line.data(), line.size());
    }
    module.stop();
    std::printf("stopped\n");
    return 0;
}
