// Turns for the writes of a store that keeps its records in memory and one row each on the disk: a
// change takes a turn while it holds the store's own lock (so turns follow the order of the changes
// in memory), then writes outside that lock when its turn comes. Readers of the memory never wait
// on the disk, and the rows are written in the order of the changes.
//
// A Turn that is never waited for still waits for its place when it ends, so the turns after it
// are never lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>

class WriteTurns {
public:
    class Turn {
    public:
        Turn(Turn&& other) noexcept : turns_(other.turns_), number_(other.number_), begun_(other.begun_) {
            other.turns_ = nullptr;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (!turns_) return;
            begin();
            std::lock_guard lock(turns_->mutex_);
            ++turns_->serving_;
            turns_->changed_.notify_all();
        }
        // Waits until every turn taken before this one has ended.
        void begin() {
            if (begun_) return;
            std::unique_lock lock(turns_->mutex_);
            turns_->changed_.wait(lock, [this] { return turns_->serving_ == number_; });
            begun_ = true;
        }

    private:
        friend class WriteTurns;
        Turn(WriteTurns& turns, std::uint64_t number) : turns_(&turns), number_(number) {}
        WriteTurns* turns_;
        std::uint64_t number_;
        bool begun_ = false;
    };

    // Call while holding the lock under which the memory changed.
    Turn take() {
        std::lock_guard lock(mutex_);
        return Turn(*this, next_++);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// One change of such a store: `change` runs under `mutex`, after `begin` has brought the store's
// view of its rows up to date; when it left writes (`changes.writes`), a turn is taken under the
// lock (`changes.turn`), and `apply` makes them outside it, in that turn. The change's result.
template <typename Mutex, typename Changes, typename Begin, typename Change, typename Apply>
auto changeInTurn(Mutex& mutex, WriteTurns& turns, Begin&& begin, Change&& change, Apply&& apply) {
    Changes changes;
    using Result = decltype(change(changes));
    const auto run = [&] {
        std::lock_guard lock(mutex);
        begin(changes);
        if constexpr (std::is_void_v<Result>) {
            change(changes);
            if (!changes.writes.empty()) changes.turn.emplace(turns.take());
        } else {
            Result result = change(changes);
            if (!changes.writes.empty()) changes.turn.emplace(turns.take());
            return result;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        run();
        apply(changes);
    } else {
        Result result = run();
        apply(changes);
        return result;
    }
}
