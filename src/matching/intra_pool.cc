#include "matching/intra_pool.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace tarvex {

namespace {

/// The pool whose worker the calling thread is, if any.
thread_local const IntraPool* t_worker_of = nullptr;

}  // namespace

IntraPool::ThreadStarter IntraPool::system_starter() {
    return [](std::function<void()> work) { return std::thread(std::move(work)); };
}

std::shared_ptr<IntraPool> IntraPool::start(std::size_t threads) { return start(threads, system_starter()); }

std::shared_ptr<IntraPool> IntraPool::start(std::size_t threads, const ThreadStarter& starter, std::string* refusal) {
    if (threads == 0 || threads > kMaxThreads) return nullptr;
    // Owned before any worker starts, so that a refused start (or an allocation failure)
    // stops and joins the workers already running.
    std::shared_ptr<IntraPool> pool(new IntraPool());
    pool->names_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) pool->names_.push_back("tarvex-blossom-intra-" + std::to_string(i));
    pool->threads_.reserve(threads);
    IntraPool* raw = pool.get();
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            pool->threads_.push_back(starter([raw, i] { raw->worker_loop(i); }));
        } catch (const std::system_error& e) {
            if (refusal != nullptr) {
                *refusal = "the system refused to start thread " + std::to_string(i + 1) + " of " +
                           std::to_string(threads) + " (" + e.what() + ")";
            }
            return nullptr;
        }
        // Named here as well as by the worker itself: the names are in place once the pool is
        // returned, even for a worker the system has not yet given a turn to run.
        std::thread& started = pool->threads_.back();
        if (started.joinable()) pthread_setname_np(started.native_handle(), os_thread_name(i).c_str());
    }
    return pool;
}

OwnPoolStart start_own_pool(std::size_t threads, std::optional<std::uint64_t> room,
                            const IntraPool::ThreadStarter& starter) {
    OwnPoolStart out;
    if (room && threads > *room) {
        out.refusal = "the system lets this process start at most " + std::to_string(*room) + " more threads";
        return out;
    }
    out.pool = IntraPool::start(threads, starter, &out.refusal);
    return out;
}

IntraPool::~IntraPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

std::string IntraPool::os_thread_name(std::size_t index) { return "tvx-intra-" + std::to_string(index); }

bool IntraPool::on_worker_thread() const { return t_worker_of == this; }

void IntraPool::enqueue(Job* job) {
    job->prev = tail_;
    job->after = nullptr;
    if (tail_ != nullptr) {
        tail_->after = job;
    } else {
        head_ = job;
    }
    tail_ = job;
}

void IntraPool::dequeue(Job* job) {
    (job->prev != nullptr ? job->prev->after : head_) = job->after;
    (job->after != nullptr ? job->after->prev : tail_) = job->prev;
    job->prev = job->after = nullptr;
}

void IntraPool::run_indexed(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    if (on_worker_thread()) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    Job job;
    job.body = &body;
    job.count = count;
    job.cancel = current_cancel_flag();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        enqueue(&job);
    }
    if (count >= threads_.size()) {
        work_.notify_all();
    } else {
        for (std::size_t i = 0; i < count; ++i) work_.notify_one();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    job.done.wait(lock, [&] { return job.finished == job.count; });
    // Workers touch the job only under the lock and never after its last item is counted.
    if (job.error) std::rethrow_exception(job.error);
}

void IntraPool::worker_loop(std::size_t index) {
    // Named from the thread itself: the name is in place before the first item runs.
    pthread_setname_np(pthread_self(), os_thread_name(index).c_str());
    t_worker_of = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || head_ != nullptr; });
        if (head_ == nullptr) return;  // stopping, and nothing left to run
        Job* job = head_;
        std::size_t item = job->next++;
        if (job->next == job->count) dequeue(job);
        lock.unlock();
        std::exception_ptr error;
        try {
            const CancelScope scope(job->cancel);
            cancellation_point();
            (*job->body)(item);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !job->error) {
            job->error = std::move(error);
            if (job->next < job->count) {
                // Skip what no worker has taken yet.
                job->finished += job->count - job->next;
                job->next = job->count;
                dequeue(job);
            }
        }
        if (++job->finished == job->count) job->done.notify_one();
    }
}

}  // namespace tarvex
