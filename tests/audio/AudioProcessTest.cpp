/*
 * Feeds audio slices and URL packets to a background worker and checks the records, the log lines
 * and the shutdown that follow. The fixture builds protobuf messages and queues them, and the
 * worker's callback runs on another thread and copies each record into a mutex-guarded list, which
 * the test thread waits on and then reads as a copy. A worker must be started before anything is
 * fed to it. To know that everything fed has been handled, a test can queue a URL packet as an end
 * mark and wait until it comes back. The buffer that joins slices is also tested directly, without
 * a worker.
 */
#include "AudioProcess.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Fills `fields` in the order type, id, URL pointer, URL length, nlg pointer, nlg length, slice
// index, param1, param2, data pointer, data length, last. The `expected` arrays below depend on
// that order.
extern "C" void TorvinTestReadRecordFromC(const vq_aivoice_data* record,
                                          unsigned long long fields[12]);

namespace {

// What the host saw of one record, copied during the callback.
struct Seen {
    vq_aivoice_data record;  // the pointers are stale after the callback; compare with null only
    std::string onlineUrl;
    std::string nlg;
    std::string data;
    bool textsNulTerminated;
    bool dataNulTerminated;
    std::thread::id thread;
    unsigned long long fromC[12];
};

// The callback's `userData`. The worker thread appends to `m_seen` while the test thread waits on
// it or copies it, so both sides take `m_mutex`.
class Recorder {
public:
    static void Callback(const vq_aivoice_data* record, void* userData) {
        static_cast<Recorder*>(userData)->Record(*record);
    }

    // Slices handed on one by one keep a NUL behind their bytes (a joined whole does not).
    void ExpectNulBehindData(bool expect) { m_nulBehindData = expect; }

    // The first callback signals its entry, then keeps running for this long.
    void HoldFirstCallback(std::chrono::milliseconds duration) { m_holdFirst = duration; }

    // False when ten seconds pass without `count` records, so a stuck worker fails the test and
    // does not hang it. Records from earlier in the test count too, as the list is never cleared.
    bool WaitForRecords(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_seen.size() >= count; });
    }

    // Looks at the newest record only, so the URL awaited must belong to the last packet queued; a
    // later record would hide it.
    bool WaitForUrl(const std::string& url) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return !m_seen.empty() && m_seen.back().onlineUrl == url;
        });
    }

    // Returns a copy, because the worker may still append to the list after the lock is released.
    std::vector<Seen> Records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    // Runs on the worker thread inside the callback, so everything the pointers lead to must be
    // copied here.
    void Record(const vq_aivoice_data& record) {
        // `textsNulTerminated` starts true because a null URL has no terminator to check;
        // `dataNulTerminated` starts false and turns true only when a NUL was looked for and
        // found.
        Seen seen{record, {}, {}, {}, true, false, std::this_thread::get_id(), {}};
        if (record.online_url != nullptr) {
            seen.onlineUrl.assign(record.online_url, record.online_url_len);
            seen.textsNulTerminated = record.online_url[record.online_url_len] == '\0';
        }
        // There is no null check as there is for the URL and the data: every record must carry an
        // nlg pointer, even when its text is empty, as in the end marks.
        seen.nlg.assign(record.nlg, record.nlg_len);
        seen.textsNulTerminated = seen.textsNulTerminated && record.nlg[record.nlg_len] == '\0';
        if (record.data != nullptr) {
            seen.data.assign(record.data, record.data_len);
            // The flag is tested first, so the byte behind the data is not read for a joined
            // whole, where it may lie outside the buffer.
            seen.dataNulTerminated = m_nulBehindData && record.data[record.data_len] == '\0';
        }
        TorvinTestReadRecordFromC(&record, seen.fromC);
        std::chrono::milliseconds hold{0};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back(std::move(seen));
            // Evaluated after the push, so a size of 1 means that this is the first record.
            hold = m_seen.size() == 1 ? m_holdFirst : std::chrono::milliseconds(0);
            m_changed.notify_all();
        }
        // Sleeps with the mutex released and the waiters already notified, so the test can see the
        // record and go on while the callback is still running.
        std::this_thread::sleep_for(hold);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Atomic because a test changes it while the worker thread is alive, and `Record` reads it
    // outside the mutex.
    std::atomic<bool> m_nulBehindData{false};
    // Written without the lock, so it must be set before the first message is queued.
    std::chrono::milliseconds m_holdFirst{0};
    std::vector<Seen> m_seen;
};

struct SliceShape {
    std::uint32_t id;
    std::uint32_t index;
    std::string bytes;
    bool last;
    bool stream = false;
};

// The texts and parameters are derived from the id and index, so a record shows which slice its
// values came from: index 2 gives param_a 102 and param_b 202.
Quintaris::datachannel Slice(const SliceShape& shape) {
    Quintaris::datachannel message;
    Quintaris::audio_slice_packet* slice = message.mutable_audio_slice_packet();
    slice->set_audio_id(shape.id);
    slice->set_slice_index(shape.index);
    slice->set_nlg("nlg of " + std::to_string(shape.id));
    slice->set_param_a(100 + shape.index);
    slice->set_param_b(200 + shape.index);
    slice->set_is_last(shape.last);
    slice->set_data(shape.bytes);
    slice->set_stream_mode(shape.stream);
    return message;
}

Quintaris::datachannel UrlPacket(std::uint32_t id, const std::string& url, const std::string& nlg) {
    Quintaris::datachannel message;
    Quintaris::audio_url_packet* packet = message.mutable_audio_url_packet();
    packet->set_audio_id(id);
    packet->set_online_url(url);
    packet->set_nlg(nlg);
    return message;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // `compare` clamps the range to the text's length, so a text shorter than the prefix compares
    // unequal and does not throw.
    return text.compare(0, prefix.size(), prefix) == 0;
}

class AudioProcessTest : public ::testing::Test {
protected:
    // Tests of the size limit pass a small `maxWholeBytes`, so that a few bytes are enough to
    // exceed it.
    void StartWorker(std::size_t maxWholeBytes = Torvin::AudioProcess::kMaxWholeBytes) {
        m_worker = std::make_unique<Torvin::AudioProcess>(maxWholeBytes);
        m_worker->Enable();
        m_worker->SetCallback(&Recorder::Callback, &m_recorder);
    }

    void Feed(const std::vector<SliceShape>& slices) {
        for (const SliceShape& shape : slices) {
            m_worker->Enqueue(Slice(shape));
        }
    }

    // Every record of what was fed before, in order: a URL packet behind it marks the end.
    std::vector<Seen> RecordsOfAllFed() {
        // Each mark is numbered, so a second call cannot be satisfied by the mark of the first.
        const std::string endMark = "end " + std::to_string(++m_endMarks);
        m_worker->Enqueue(UrlPacket(0, endMark, ""));
        EXPECT_TRUE(m_recorder.WaitForUrl(endMark));
        std::vector<Seen> records = m_recorder.Records();
        EXPECT_EQ(records.back().onlineUrl, endMark);
        // Removes only this call's mark. Marks of earlier calls stay in the result and shift the
        // indexes after them.
        records.pop_back();
        return records;
    }

    TorvinTest::LogCapture m_log;
    Recorder m_recorder;
    // Declared after the recorder and so destroyed before it: the worker's callback holds a
    // pointer to the recorder, which must outlive it.
    std::unique_ptr<Torvin::AudioProcess> m_worker;
    int m_endMarks = 0;
};

TEST_F(AudioProcessTest, JoinsSlicesIntoOneWhole) {
    StartWorker();
    Feed({{7, 0, "abc", false}, {7, 1, "de", false}, {7, 2, "f", true}, {7, 0, "next", true}});
    const std::vector<Seen> records = RecordsOfAllFed();

    ASSERT_EQ(records.size(), 2u);
    const vq_aivoice_data& whole = records[0].record;
    EXPECT_EQ(whole.type, 0);
    EXPECT_EQ(whole.id, 7u);
    EXPECT_EQ(whole.online_url, nullptr);
    EXPECT_EQ(whole.online_url_len, 0u);
    EXPECT_EQ(records[0].nlg, "nlg of 7");
    EXPECT_TRUE(records[0].textsNulTerminated);
    EXPECT_EQ(whole.slice_index, 0u);
    EXPECT_EQ(whole.param1, 102u);  // those of the last slice
    EXPECT_EQ(whole.param2, 202u);
    EXPECT_EQ(records[0].data, "abcdef");
    EXPECT_EQ(whole.data_len, 6u);
    EXPECT_EQ(whole.last, 1);
    EXPECT_EQ(records[1].data, "next");  // the next whole starts from an empty buffer

    std::vector<std::string> messages;
    for (const TorvinTest::LogLine& line : m_log.Lines()) {
        messages.push_back(line.text);
    }
    // Three slice lines and one closing line for the first whole, then one of each for "next". The
    // end mark adds none.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "recv slice[0] audio packet.size :3  current totalsize:3");
    EXPECT_EQ(messages[1], "recv slice[1] audio packet.size :2  current totalsize:5");
    EXPECT_EQ(messages[2], "recv slice[2] audio packet.size :1  current totalsize:6");
    EXPECT_TRUE(StartsWith(
        messages[3], "recv last audio packet.current totalsize:6 client process audio Elapsed "))
        << messages[3];
    EXPECT_EQ(m_log.Lines()[3].function, "Torvin::AudioProcess::HandleSlicePacket");
}

// One row of the table below. `name` becomes part of the test's name, so it may hold only letters
// and digits and must be unique.
struct JoinCase {
    const char* name;
    std::vector<SliceShape> slices;
    std::vector<std::pair<std::uint32_t, std::string>> wholes;  // id and bytes of each delivered

    // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
    // bytes of the struct.
    friend void PrintTo(const JoinCase& joinCase, std::ostream* out) { *out << joinCase.name; }
};

class AudioJoinTest : public AudioProcessTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(AudioJoinTest, DeliversTheExpectedWholes) {
    StartWorker();
    Feed(GetParam().slices);
    const std::vector<Seen> records = RecordsOfAllFed();

    ASSERT_EQ(records.size(), GetParam().wholes.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].record.id, GetParam().wholes[i].first);
        EXPECT_EQ(records[i].data, GetParam().wholes[i].second);
        EXPECT_EQ(records[i].record.data_len, GetParam().wholes[i].second.size());
        // Holds for the whole of zero bytes too, which sets it apart from a URL record, whose data
        // pointer is null.
        EXPECT_NE(records[i].record.data, nullptr);
        EXPECT_EQ(records[i].record.last, 1);
    }
}

// In the first case the four bytes of id 7 never get a last slice, so the arrival of id 8 discards
// them and only "cc" is delivered. The last two cases show that an empty last slice still
// completes a whole, with or without bytes before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioJoinTest,
    ::testing::Values(JoinCase{"IdChangeDropsAPartialWhole",
                               {{7, 0, "aa", false}, {7, 1, "bb", false}, {8, 0, "cc", true}},
                               {{8, "cc"}}},
                      JoinCase{
                          "FirstIdOfAllOnes", {{0xFFFFFFFF, 0, "zz", true}}, {{0xFFFFFFFF, "zz"}}},
                      JoinCase{"EmptyLastSliceKeepsEarlierBytes",
                               {{7, 0, "ab", false}, {7, 1, "", true}},
                               {{7, "ab"}}},
                      JoinCase{"EmptyLastSliceAlone", {{7, 0, "", true}}, {{7, ""}}}),
    [](const ::testing::TestParamInfo<JoinCase>& param) { return std::string(param.param.name); });

TEST_F(AudioProcessTest, StreamModeHandsEachSliceOnItsOwn) {
    m_recorder.ExpectNulBehindData(true);
    StartWorker();
    Feed({{5, 0, "s0", false, true}, {5, 1, "s1", true, true}});
    // Called only to wait: both stream slices must have been recorded before the flag is cleared,
    // or their terminators would go unchecked.
    RecordsOfAllFed();
    m_recorder.ExpectNulBehindData(false);
    Feed({{5, 2, "joined", true}});
    const std::vector<Seen> records = RecordsOfAllFed();

    ASSERT_EQ(records.size(), 4u);  // the two slices, the end mark, the joined whole
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].record.slice_index, i);
        EXPECT_EQ(records[i].data, "s" + std::to_string(i));
        EXPECT_TRUE(records[i].dataNulTerminated);
        EXPECT_EQ(records[i].record.last, i == 1 ? 1 : 0);
        EXPECT_EQ(records[i].record.param1, 100 + i);
    }
    // Index 3, because the first call's end mark sits at index 2.
    EXPECT_EQ(records[3].data, "joined");  // the stream slices left the buffer empty
    EXPECT_TRUE(StartsWith(m_log.Lines()[0].text,
                           "recv slice[0] audio packet.size :2  client process audio Elapsed "))
        << m_log.Lines()[0].text;
}

TEST_F(AudioProcessTest, UrlPacketBecomesATypeOneRecordWithoutALogLine) {
    StartWorker();
    m_worker->Enqueue(UrlPacket(42, "https://example.invalid/a.mp3", "answer"));
    ASSERT_TRUE(m_recorder.WaitForRecords(1));
    const Seen seen = m_recorder.Records()[0];

    EXPECT_EQ(seen.record.type, 1);
    EXPECT_EQ(seen.record.id, 42u);
    EXPECT_EQ(seen.onlineUrl, "https://example.invalid/a.mp3");
    EXPECT_EQ(seen.record.online_url_len, seen.onlineUrl.size());
    EXPECT_EQ(seen.nlg, "answer");
    EXPECT_EQ(seen.record.nlg_len, 6u);
    EXPECT_TRUE(seen.textsNulTerminated);
    EXPECT_EQ(seen.record.data, nullptr);
    EXPECT_EQ(seen.record.data_len, 0u);
    EXPECT_EQ(seen.record.slice_index, 0u);
    EXPECT_EQ(seen.record.param1, 0u);
    EXPECT_EQ(seen.record.param2, 0u);
    EXPECT_EQ(seen.record.last, 0);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(m_log.Lines().empty());

    // A C host reads the same fields from the record.
    const unsigned long long expected[12] = {1, 42, 0, seen.onlineUrl.size(), 0, 6, 0, 0, 0,
                                             0, 0,  0};
    // Fields 2 and 4 are the URL and nlg pointers, whose values cannot be predicted, so they are
    // only checked to be non-zero below. Field 9, the data pointer, is null here and can be
    // compared.
    for (int field : {0, 1, 3, 5, 6, 7, 8, 9, 10, 11}) {
        EXPECT_EQ(seen.fromC[field], expected[field]) << "field " << field;
    }
    EXPECT_NE(seen.fromC[2], 0u);
    EXPECT_NE(seen.fromC[4], 0u);
}

TEST_F(AudioProcessTest, SlicePacketFieldsReadFromC) {
    StartWorker();
    Feed({{9, 3, "xyz", true, true}});
    const Seen seen = RecordsOfAllFed().at(0);
    // "nlg of 9" has 8 characters, and index 3 gives the parameters 103 and 203. Fields 4 and 9
    // are non-null pointers here, so the loop skips them.
    const unsigned long long expected[12] = {0, 9, 0, 0, 0, 8, 3, 103, 203, 0, 3, 1};
    for (int field : {0, 1, 2, 3, 5, 6, 7, 8, 10, 11}) {
        EXPECT_EQ(seen.fromC[field], expected[field]) << "field " << field;
    }
}

TEST_F(AudioProcessTest, LargeWholeIsDeliveredIntact) {
    StartWorker();
    std::string whole(5'000'000, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide 1,000,000, so each slice
        // starts at a different point of it and a swapped or repeated slice would show.
        whole[i] = static_cast<char>(i * 131 % 251);
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
        Feed({{3, i, whole.substr(i * 1'000'000, 1'000'000), i == 4}});
    }
    const std::vector<Seen> records = RecordsOfAllFed();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].record.data_len, 5'000'000u);
    // Compared inside EXPECT_TRUE so that a failure does not print five million bytes.
    EXPECT_TRUE(records[0].data == whole);
}

TEST(AudioWholeBufferTest, GrowsPastItsReserveToExactlyTheNewSize) {
    Torvin::AudioWholeBuffer buffer(Torvin::AudioProcess::kMaxWholeBytes);
    EXPECT_EQ(buffer.Capacity(), 4'194'304u);
    EXPECT_EQ(buffer.Size(), 0u);
    const std::string slice(1'000'000, 's');
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(buffer.Append(slice));
        EXPECT_EQ(buffer.Capacity(), 4'194'304u);
    }
    ASSERT_TRUE(buffer.Append(slice));
    // Four slices make 4,000,000 bytes and fit the initial 4,194,304; the fifth does not, and the
    // capacity becomes just what is needed, not a doubled 8,388,608.
    EXPECT_EQ(buffer.Capacity(), 5'000'000u);
    EXPECT_EQ(buffer.Size(), 5'000'000u);

    buffer.Clear();
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Capacity(), 5'000'000u);  // emptying keeps the capacity
}

TEST(AudioWholeBufferTest, RefusesToGrowPastItsLimit) {
    Torvin::AudioWholeBuffer buffer(10);
    ASSERT_TRUE(buffer.Append("123456"));
    // 6 + 5 is 11, over the limit of 10. A refused append must leave the earlier bytes untouched,
    // as the next line checks.
    EXPECT_FALSE(buffer.Append("12345"));
    EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), "123456");
    EXPECT_TRUE(buffer.Append("7890"));  // exactly at the limit
    EXPECT_EQ(buffer.Size(), 10u);
}

TEST_F(AudioProcessTest, WholeTooLongForTheRecordIsDroppedUpToItsLastSlice) {
    StartWorker(10);
    // "3" would fit by itself, yet it belongs to the dropped whole and, being its last slice, ends
    // the dropping. "fresh" has the same id 7 and is delivered, so the drop is tied to the whole
    // and not to the id.
    Feed({{7, 0, "123456", false},
          {7, 1, "789012", false},  // 12 bytes would not fit
          {7, 2, "3", true},        // still the dropped whole
          {7, 0, "fresh", true},
          {8, 0, "ok", true}});
    const std::vector<Seen> records = RecordsOfAllFed();

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, "fresh");
    EXPECT_EQ(records[1].data, "ok");
    std::size_t errors = 0;
    for (const TorvinTest::LogLine& line : m_log.Lines()) {
        errors += line.level == spdlog::level::err ? 1 : 0;
    }
    // One error for the dropped whole, not one for each slice of it.
    EXPECT_EQ(errors, 1u);
}

TEST_F(AudioProcessTest, DestructionEndsAWaitingOrNeverStartedWorker) {
    // Never enabled; it is destroyed at the end of the test, after the started worker has been.
    Torvin::AudioProcess idle;  // no thread to end
    StartWorker();
    m_worker->Enqueue(UrlPacket(1, "u", ""));
    ASSERT_TRUE(m_recorder.WaitForRecords(1));
    m_worker.reset();  // the thread waits on an empty queue
    EXPECT_EQ(m_recorder.Records().size(), 1u);
}

// The callback outlasts the destructor's first wait; what was queued behind it is dropped.
TEST_F(AudioProcessTest, DestructionDropsQueuedMessagesAndWaitsForTheRunningCallback) {
    m_recorder.HoldFirstCallback(std::chrono::milliseconds(1500));
    StartWorker();
    m_worker->Enqueue(UrlPacket(1, "running", ""));
    // Returns while the first callback is still in its 1.5 second sleep, so the five packets below
    // queue up behind a busy worker.
    ASSERT_TRUE(m_recorder.WaitForRecords(1));
    for (std::uint32_t i = 0; i < 5; ++i) {
        m_worker->Enqueue(UrlPacket(2 + i, "queued", ""));
    }
    m_worker.reset();
    // Read after the worker is gone, so the count is final: a single record means none of the five
    // queued packets reached the callback.
    const std::vector<Seen> records = m_recorder.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].onlineUrl, "running");
}

}  // namespace
