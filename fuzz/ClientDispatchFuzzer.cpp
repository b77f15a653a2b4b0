// One received link message into the client, over a real IPC link from the project's streaming
// server: the client's own receive path, dispatch, reassembly table, delivery queue and audio
// worker, which keep their state from one input to the next as they do over a session. After
// each input the server sends a marker payload; once it arrives the input has been handled:
// a user_data frame must have been delivered once, as sent, a fragment may have completed one
// payload, anything else delivers nothing, and the link must still be up.

#include "FuzzSupport.h"
#include "IpcServerEnd.h"
#include "VospDataChannelClient.h"

#include "DataChannelSchema.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Torvin::TestServer::IpcServerEnd;

struct Delivery {
    int type = 0;
    std::string data;
};

// What the client's callbacks report; written on the client's threads, read on the fuzzer's.
class Host {
public:
    static void OnConnected(void* user) {
        static_cast<Host*>(user)->Change([](Host& h) { ++h.m_connected; });
    }
    static void OnDisconnected(int, void* user) {
        static_cast<Host*>(user)->Change([](Host& h) { ++h.m_disconnected; });
    }
    static void OnData(int type, const char* data, std::size_t size, void* user) {
        std::string copy(data, size);
        static_cast<Host*>(user)->Change([&](Host& h) {
            h.m_deliveries.push_back({type, std::move(copy)});
        });
    }
    static void OnAudio(const vq_aivoice_data* record, void*) {
        FUZZ_CHECK(record->nlg != nullptr && record->nlg[record->nlg_len] == '\0');
        FUZZ_CHECK(record->type != 1 || (record->online_url != nullptr &&
                                         record->online_url[record->online_url_len] == '\0'));
    }

    bool WaitConnected() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [this] { return m_connected > 0; });
    }
    // Everything delivered before `marker`, which is taken off as well; false on a time-out.
    bool TakeUntil(const std::string& marker, std::vector<Delivery>& taken) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto hasMarker = [&] {
            for (const Delivery& d : m_deliveries) {
                if (d.data == marker) {
                    return true;
                }
            }
            return false;
        };
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), hasMarker)) {
            return false;
        }
        taken.clear();
        while (m_deliveries.front().data != marker) {
            taken.push_back(std::move(m_deliveries.front()));
            m_deliveries.erase(m_deliveries.begin());
        }
        m_deliveries.erase(m_deliveries.begin());
        return true;
    }
    int Disconnects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnected;
    }

private:
    template <typename Changer>
    void Change(Changer change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change(*this);
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_connected = 0;
    int m_disconnected = 0;
    std::vector<Delivery> m_deliveries;
};

// Built once and kept for the whole run, as the module keeps its client.
Host* g_host = nullptr;
IpcServerEnd* g_server = nullptr;
Torvin::VospDataChannelClient* g_client = nullptr;
std::uint64_t g_inputs = 0;
const std::string kMarker = "\x7f end of input ";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TorvinFuzz::QuietLogging();
    char pattern[] = "/tmp/torvin-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    FUZZ_CHECK(dir != nullptr);
    static const std::string directory = dir;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    });
    const std::string address = "ipc://" + directory + "/dispatch";
    // Data channel and voice assistant on from the start, so that audio reaches the worker.
    setenv("TORVIN_ENV_DATACHANNEL_FLAG", "3", 1);
    unsetenv("TORVIN_ENV_DATACHANNEL_WS_PORT");

    g_host = new Host;
    g_server = new IpcServerEnd(address);
    FUZZ_CHECK(g_server->Bind());
    g_client = new Torvin::VospDataChannelClient;
    FUZZ_CHECK(g_client->StartClient(address, &Host::OnConnected, &Host::OnData,
                                     &Host::OnDisconnected, g_host) == 0);
    FUZZ_CHECK(g_host->WaitConnected());
    FUZZ_CHECK(g_client->RegisterAudioCallback(&Host::OnAudio, nullptr) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    Quintaris::datachannel message;
    const bool isFrame =
        size > 0 && data[0] == 0x02 && message.ParseFromArray(data + 1, static_cast<int>(size - 1));

    if (isFrame && message.has_user_data() &&
        message.user_data().data().compare(0, kMarker.size(), kMarker) == 0) {
        return 0;  // would pass for the end of the input
    }
    const std::string marker = kMarker + std::to_string(++g_inputs);
    auto& session = g_server->GetSession();
    FUZZ_CHECK(session.SendRaw(link) >= 0);
    FUZZ_CHECK(session.SendUserData(marker, true) >= 0);

    std::vector<Delivery> delivered;
    FUZZ_CHECK(g_host->TakeUntil(marker, delivered));
    if (isFrame && message.has_user_data()) {
        FUZZ_CHECK(delivered.size() == 1);
        FUZZ_CHECK(delivered[0].data == message.user_data().data());
        FUZZ_CHECK(delivered[0].type == (message.user_data().binary() ? 1 : 0));
    } else if (isFrame && message.has_user_data_fragment()) {
        FUZZ_CHECK(delivered.size() <= 1);
    } else {
        FUZZ_CHECK(delivered.empty());
    }
    FUZZ_CHECK(g_host->Disconnects() == 0);
    return 0;
}
