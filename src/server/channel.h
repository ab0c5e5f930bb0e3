// A first-in, first-out channel between threads: any number of sending handles, one receiver.
// The receiver sees the channel closed once every sending handle is gone and the queue is
// empty; a send after the receiver is gone is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "server/spin_wait.h"

namespace tarvex::server {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        /// The number of items, kept beside the queue for a receiver that spins before it
        /// takes the lock; only a hint, the queue itself decides.
        std::atomic<std::size_t> queued{0};
        std::size_t senders = 0;
        /// Set with the last sending handle's release, for the same spin.
        std::atomic<bool> closed{false};
        bool receiver_alive = true;
    };

  public:
    class Sender {
      public:
        Sender(const Sender& other) : state_(other.state_) { attach(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(const Sender& other) {
            if (this != &other) {
                release();
                state_ = other.state_;
                attach();
            }
            return *this;
        }
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

        /// Queues `item`; false (and the item dropped) when the receiver is gone.
        bool send(T item) const {
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->items.push_back(std::move(item));
                state_->queued.store(state_->items.size(), std::memory_order_release);
            }
            state_->ready.notify_one();
            return true;
        }

      private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
        void attach() {
            if (!state_) return;
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->senders;
        }
        void release() {
            if (!state_) return;
            bool last;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                last = --state_->senders == 0;
                if (last) state_->closed.store(true, std::memory_order_release);
            }
            if (last) state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!state_) return;
            std::deque<T> dropped;
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->queued.store(0, std::memory_order_relaxed);
        }

        /// The next item, waiting while the queue is empty; nothing once the channel is closed.
        std::optional<T> recv() {
            spin_for_item();
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
            return take(lock);
        }

        /// As recv(), but waits no later than `deadline`; nothing when it passes first.
        std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
            spin_for_item();
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
            return take(lock);
        }

        /// Whether the channel is closed: every sending handle gone and nothing queued.
        bool closed() {
            std::lock_guard<std::mutex> lock(state_->mutex);
            return state_->items.empty() && state_->senders == 0;
        }

        /// As recv(), but moves every queued item to the back of `out` at once; how many (none
        /// once the channel is closed).
        std::size_t recv_all(std::vector<T>& out) {
            spin_for_item();
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
            const std::size_t n = state_->items.size();
            for (T& item : state_->items) out.push_back(std::move(item));
            state_->items.clear();
            state_->queued.store(0, std::memory_order_relaxed);
            return n;
        }

      private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        /// A short spin for the next item before the caller blocks on the lock.
        void spin_for_item() {
            (void)spin_until([&] {
                return state_->queued.load(std::memory_order_acquire) != 0 ||
                       state_->closed.load(std::memory_order_acquire);
            });
        }
        std::optional<T> take(std::unique_lock<std::mutex>&) {
            if (state_->items.empty()) return std::nullopt;
            std::optional<T> item(std::move(state_->items.front()));
            state_->items.pop_front();
            state_->queued.store(state_->items.size(), std::memory_order_relaxed);
            return item;
        }
        std::shared_ptr<State> state_;
    };

    /// A new channel: its first sending handle and its receiver.
    static std::pair<Sender, Receiver> open() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tarvex::server
