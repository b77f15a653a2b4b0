#pragma once
// A stopwatch: how long something took, in milliseconds, nanoseconds, microseconds or seconds.
// Timing starts at construction; readings never change the stopwatch.
//
// Ownership: the stopwatch owns its clock implementation and deletes it with itself.
// Thread safety: one stopwatch belongs to one thread at a time; readings do not block.

#include <memory>

namespace Torvin {

class ElapsedTimer {
public:
    // The clock behind the stopwatch.
    class ElapsedTimerImpl {
    public:
        virtual ~ElapsedTimerImpl() = default;
        virtual void Restart() = 0;
        virtual double ElapsedMilliseconds() = 0;
        virtual double ElapsedNanoseconds() = 0;
        virtual double ElapsedMicroseconds() = 0;
        virtual double ElapsedSeconds() = 0;
    };

    // On the performance counter.
    ElapsedTimer();
    // On a clock of the caller's choice; it must not be null.
    explicit ElapsedTimer(std::unique_ptr<ElapsedTimerImpl> impl);
    ~ElapsedTimer();

    ElapsedTimer(const ElapsedTimer&) = delete;
    ElapsedTimer& operator=(const ElapsedTimer&) = delete;

    void Restart();
    double ElapsedMilliseconds() const;
    double ElapsedNanoseconds() const;
    double ElapsedMicroseconds() const;
    double ElapsedSeconds() const;

private:
    std::unique_ptr<ElapsedTimerImpl> m_impl;
};

}  // namespace Torvin
