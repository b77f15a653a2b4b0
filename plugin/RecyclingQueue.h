#pragma once
// An unbounded first-in-first-out queue between producers and one consumer thread that keeps the
// nodes of items it has handed out, with whatever memory each item holds (a frame's or a
// payload's buffer), so that a steady stream of items allocates nothing: a producer fills a
// recycled slot, the consumer gives it back once done. The spare slots hold at most
// `maxSpareBytes` together (each counted as its node and the bytes its item keeps), so the
// memory kept after a burst stays bounded.
//
// The consumer is woken only when it waits: a producer that finds it busy appends and goes on.
// A consumer that expects its next item within a round trip (it says so to PopAll) first spins for
// up to `kSpinBeforePark` before it parks: waking a parked thread costs 40-80 us on the virtual
// machines this runs on, as much as a round trip of the link itself, so an exchange of a payload
// and its answer would otherwise pay two wake-ups. The spin stops after one miss and comes back
// only once an item has again come within the spin time, so a consumer whose items come further
// apart parks at once.
//
// The consumer takes every queued item at once and gives the items back in groups (`Returns`):
// one lock of each kind per batch or group rather than per item, which is most of what a
// hand-off between two threads costs for small items, while the producers still find spares as
// the consumer works through a long batch.
//
// Threads: any thread may Acquire, Push, PushFront, Recycle, Close, Open and Clear; PopAll runs on
// the one consumer thread and is the only call that blocks. No call runs anything of its caller
// while a lock of the queue is held, except the item's KeptBytes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>

namespace Torvin {

template <typename Item>
class RecyclingQueue {
public:
    // Items outside the queue: a list of nodes, which move between the queue and the spares by
    // splicing, without an allocation. A slot from Acquire holds one item; a batch from PopAll
    // holds one or more.
    using Slot = std::list<Item>;
    // `Item` has `void Reset()`, which empties it for its next use, and
    // `std::size_t KeptBytes() const`, the memory it holds beside itself; neither may block.
    explicit RecyclingQueue(std::size_t maxSpareBytes) : m_maxSpareBytes(maxSpareBytes) {}

    RecyclingQueue(const RecyclingQueue&) = delete;
    RecyclingQueue& operator=(const RecyclingQueue&) = delete;

    // A slot whose item is empty, recycled when one is spare, else new.
    Slot Acquire() {
        Slot slot;
        {
            std::lock_guard<std::mutex> lock(m_spareMutex);
            if (!m_spares.empty()) {
                slot.splice(slot.end(), m_spares, m_spares.begin());
                m_spareBytes -= Cost(slot.front());
                return slot;
            }
        }
        slot.emplace_back();
        return slot;
    }

    // Appends the slot's items at the back and wakes the consumer if it waits.
    void Push(Slot&& slot) { Insert(std::move(slot), false); }
    // Puts the slot's items back at the front, in their order, so that a batch the consumer did
    // not finish keeps its place before everything queued since.
    void PushFront(Slot&& slot) { Insert(std::move(slot), true); }

    // Waits for an item and moves every queued item, in order, into `batch` (which must be
    // empty); false, without waiting, once the queue is closed (items still queued stay there).
    // `soon`: the consumer expects the next item within a round trip, and may spin for it.
    // Consumer thread only.
    bool PopAll(Slot& batch, bool soon = false) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_items.empty() && !m_closed) {
            WaitForItem(lock, soon);
        }
        if (m_closed) {
            return false;
        }
        batch.splice(batch.end(), m_items);
        return true;
    }

    // Gives back items that are done with; each is kept as a spare, emptied, while the spares
    // stay within their bound, else freed.
    void Recycle(Slot&& items) {
        for (Item& item : items) {
            item.Reset();
        }
        Slot freed = std::move(items);
        std::lock_guard<std::mutex> lock(m_spareMutex);
        for (auto it = freed.begin(); it != freed.end();) {
            const auto next = std::next(it);
            const std::size_t cost = Cost(*it);
            if (m_spareBytes + cost <= m_maxSpareBytes) {
                m_spares.splice(m_spares.begin(), freed, it);
                m_spareBytes += cost;
            }
            it = next;
        }
    }

    // Items the consumer is done with, given back to the queue a group at a time: once a group
    // holds `kReturnGroupItems` items or an eighth of the spare bound, and whatever is left when
    // it is flushed or destroyed. Consumer thread only.
    class Returns {
    public:
        explicit Returns(RecyclingQueue& queue) : m_queue(queue) {}
        ~Returns() { Flush(); }
        Returns(const Returns&) = delete;
        Returns& operator=(const Returns&) = delete;

        // Takes the front item of `batch`, which must not be empty.
        void TakeFront(Slot& batch) {
            m_bytes += Cost(batch.front());
            m_items.splice(m_items.end(), batch, batch.begin());
            if (m_items.size() >= kReturnGroupItems || m_bytes >= m_queue.m_maxSpareBytes / 8) {
                Flush();
            }
        }
        // Takes every item of `batch`.
        void TakeAll(Slot& batch) {
            while (!batch.empty()) {
                TakeFront(batch);
            }
        }
        void Flush() {
            m_queue.Recycle(std::move(m_items));
            m_items.clear();
            m_bytes = 0;
        }

    private:
        RecyclingQueue& m_queue;
        Slot m_items;
        std::size_t m_bytes = 0;
    };

    // Makes every PopAll, waiting or to come, return false. True when the queue was open.
    bool Close() {
        bool wasOpen = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wasOpen = !m_closed;
            m_closed = true;
            m_changes.fetch_add(1, std::memory_order_relaxed);
        }
        m_ready.notify_all();
        return wasOpen;
    }
    // Lets PopAll take items again, after Close.
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
    }

    // Drops every queued item.
    void Clear() {
        std::list<Item> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.splice(dropped.end(), m_items);
    }

    // How long an emptied consumer spins for the next item before it parks: more than a round trip
    // of the IPC link here (150-200 us through nanomsg's own threads; the WebSocket link's is
    // 60-70 us).
    static constexpr std::chrono::microseconds kSpinBeforePark{300};

private:
    using Clock = std::chrono::steady_clock;

    // Consumer only, with `lock` held and the queue empty and open; returns with `lock` held once
    // an item has come or the queue has closed.
    void WaitForItem(std::unique_lock<std::mutex>& lock, bool soon) {
        const Clock::time_point emptiedAt = Clock::now();
        if (soon && m_spinFirst) {
            const std::uint64_t seen = m_changes.load(std::memory_order_relaxed);
            lock.unlock();
            const bool changed = SpinWhileUnchanged(seen, emptiedAt + kSpinBeforePark);
            lock.lock();
            // A push seen while spinning may have been cleared away since; then park as usual.
            if (changed && (m_closed || !m_items.empty())) {
                return;
            }
        }
        m_wokenAt.reset();
        m_consumerWaits = true;
        m_ready.wait(lock, [this] { return m_closed || !m_items.empty(); });
        m_consumerWaits = false;
        // Spin next time only when this item came soon enough that a spin would have caught it.
        // Measured whether or not this wait was expected to be short, so that the first
        // exchange of a conversation already teaches it.
        const Clock::time_point cameAt = m_wokenAt.value_or(Clock::now());
        m_spinFirst = !m_closed && cameAt - emptiedAt <= kSpinBeforePark;
    }

    // True as soon as `m_changes` differs from `seen`; false at `deadline`. Takes no lock.
    bool SpinWhileUnchanged(std::uint64_t seen, Clock::time_point deadline) const {
        for (;;) {
            for (int i = 0; i < kPausesPerClockRead; ++i) {
                if (m_changes.load(std::memory_order_relaxed) != seen) {
                    return true;
                }
                CpuRelax();
            }
            if (Clock::now() >= deadline) {
                return false;
            }
        }
    }

    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static constexpr std::size_t kReturnGroupItems = 32;

    // A clock read costs about as much as a few dozen pauses.
    static constexpr int kPausesPerClockRead = 16;

    // A spare's share of the bound: its node (the item and two links, rounded up for the
    // allocator's header) and what the item keeps.
    static std::size_t Cost(const Item& item) {
        return sizeof(Item) + 4 * sizeof(void*) + item.KeptBytes();
    }

    void Insert(Slot&& slot, bool atFront) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.splice(atFront ? m_items.begin() : m_items.end(), slot);
            m_changes.fetch_add(1, std::memory_order_relaxed);
            wake = m_consumerWaits;
            if (wake && !m_wokenAt) {
                m_wokenAt = Clock::now();
            }
        }
        if (wake) {
            m_ready.notify_one();
        }
    }

    const std::size_t m_maxSpareBytes;

    std::mutex m_mutex;  // guards m_items, m_closed, m_consumerWaits and m_wokenAt
    std::condition_variable m_ready;
    std::list<Item> m_items;
    bool m_closed = false;
    bool m_consumerWaits = false;
    std::optional<Clock::time_point> m_wokenAt;  // when the first item came to a parked consumer
    // Counts pushes and closes, so that a spinning consumer sees either without the lock.
    std::atomic<std::uint64_t> m_changes{0};
    bool m_spinFirst = false;  // consumer only: the last item came within the spin time

    std::mutex m_spareMutex;   // guards the two below
    std::list<Item> m_spares;  // the one given back last first: its memory is the warmest
    std::size_t m_spareBytes = 0;
};

}  // namespace Torvin
