// Sequences of received audio frames into the voice-assistant audio worker, as the client hands
// them over. The worker must deliver exactly the records the rules give, in order: each URL
// result, each slice in stream mode, and each whole joined from the slices of one audio id up to
// its last slice (an earlier id's unfinished whole dropped, a whole that outgrows its limit
// skipped up to its last slice), every text NUL-terminated.

#include "AudioProcess.h"
#include "DataChannelFrame.h"
#include "FuzzSupport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Small, so that short inputs reach it.
constexpr std::size_t kMaxWholeBytes = 1024;
constexpr std::uint32_t kEndOfInputId = 0xE0D0E0D0;
const char kEndOfInputUrl[] = "end-of-input";

struct Record {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string url;
    std::string nlg;
    std::uint32_t sliceIndex = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
    std::string data;
    std::uint8_t last = 0;

    bool operator==(const Record& other) const {
        return type == other.type && id == other.id && url == other.url && nlg == other.nlg &&
               sliceIndex == other.sliceIndex && param1 == other.param1 && param2 == other.param2 &&
               data == other.data && last == other.last;
    }
};

// What the worker's thread delivers; read by the fuzzer's thread once the input's end arrived.
class Deliveries {
public:
    static void OnAudio(const vq_aivoice_data* record, void* user) {
        static_cast<Deliveries*>(user)->Add(*record);
    }

    bool WaitForEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_ended; });
    }
    const std::vector<Record>& Records() const { return m_records; }

private:
    void Add(const vq_aivoice_data& data) {
        FUZZ_CHECK(data.nlg != nullptr && data.nlg[data.nlg_len] == '\0');
        Record record;
        record.type = data.type;
        record.id = data.id;
        record.nlg.assign(data.nlg, data.nlg_len);
        record.sliceIndex = data.slice_index;
        record.param1 = data.param1;
        record.param2 = data.param2;
        record.last = data.last;
        if (data.type == 1) {
            FUZZ_CHECK(data.online_url != nullptr && data.online_url[data.online_url_len] == '\0');
            FUZZ_CHECK(data.data == nullptr && data.data_len == 0);
            record.url.assign(data.online_url, data.online_url_len);
        } else {
            FUZZ_CHECK(data.online_url == nullptr && data.online_url_len == 0);
            FUZZ_CHECK(data.data != nullptr || data.data_len == 0);
            record.data.assign(data.data == nullptr ? "" : data.data, data.data_len);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (record.type == 1 && record.id == kEndOfInputId && record.url == kEndOfInputUrl) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        m_records.push_back(record);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Record> m_records;
    bool m_ended = false;
};

bool IsEndOfInput(const Quintaris::datachannel& message) {
    return message.has_audio_url_packet() &&
           message.audio_url_packet().audio_id() == kEndOfInputId &&
           message.audio_url_packet().online_url() == kEndOfInputUrl;
}

// The records the rules give for the audio messages of one input, in order.
std::vector<Record> ExpectedRecords(const std::vector<Quintaris::datachannel>& messages) {
    std::vector<Record> records;
    std::uint32_t lastId = 0xFFFFFFFF;
    std::string whole;
    bool dropping = false;
    for (const auto& message : messages) {
        if (message.has_audio_url_packet()) {
            const auto& packet = message.audio_url_packet();
            Record record;
            record.type = 1;
            record.id = packet.audio_id();
            record.url = packet.online_url();
            record.nlg = packet.nlg();
            records.push_back(record);
            continue;
        }
        const auto& slice = message.audio_slice_packet();
        if (slice.audio_id() != lastId) {
            whole.clear();
            dropping = false;
        }
        lastId = slice.audio_id();
        Record record;
        record.id = slice.audio_id();
        record.nlg = slice.nlg();
        record.sliceIndex = slice.slice_index();
        record.param1 = slice.param_a();
        record.param2 = slice.param_b();
        record.last = slice.is_last() ? 1 : 0;
        if (slice.stream_mode()) {
            record.data = slice.data();
            records.push_back(record);
            continue;
        }
        if (!dropping && whole.size() + slice.data().size() > kMaxWholeBytes) {
            whole.clear();
            dropping = true;
        }
        if (dropping) {
            dropping = !slice.is_last();
            continue;
        }
        whole += slice.data();
        if (slice.is_last()) {
            record.data = whole;
            record.sliceIndex = 0;
            records.push_back(record);
            whole.clear();
        }
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TorvinFuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Quintaris::datachannel> audio;
    for (const std::string& link : TorvinFuzz::SplitLinkMessages(data, size)) {
        Quintaris::datachannel message;
        if (Torvin::ReadDataChannelFrame(link.data(), link.size(), message) &&
            (message.has_audio_url_packet() || message.has_audio_slice_packet()) &&
            !IsEndOfInput(message)) {
            audio.push_back(message);
        }
    }

    // A worker per input, so that no whole carries over from one input to the next.
    Deliveries deliveries;
    {
        Torvin::AudioProcess worker(kMaxWholeBytes);
        worker.Enable();
        worker.SetCallback(&Deliveries::OnAudio, &deliveries);
        for (const auto& message : audio) {
            worker.Enqueue(message);
        }
        Quintaris::datachannel end;
        end.mutable_audio_url_packet()->set_audio_id(kEndOfInputId);
        end.mutable_audio_url_packet()->set_online_url(kEndOfInputUrl);
        worker.Enqueue(end);
        FUZZ_CHECK(deliveries.WaitForEnd());
    }
    FUZZ_CHECK(deliveries.Records() == ExpectedRecords(audio));
    return 0;
}
