/*
 * Runs submitted jobs on a fixed set of worker threads and reports each job's end through a
 * handle. addTask queues a job, a worker takes the oldest one, runs it with the pool unlocked and
 * then signals the handle. The pool's mutex guards the queue, the flags and the worker count, and
 * a single condition variable announces worker starts, new jobs and stops alike, so waiters
 * recheck their state after waking. A stop either drains the queue or ends each worker after its
 * current job.
 */
#include "engine/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "runtime/KVLog.h"

namespace tvk {

bool ThreadPoolTaskHandleInternal::isComplete() {
    std::lock_guard<std::mutex> lock(mutex_);
    return complete_;
}

void ThreadPoolTaskHandleInternal::waitForTaskToComplete() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a job that finished before the wait began.
    cv_.wait(lock, [this] { return complete_; });
}

bool ThreadPoolTaskHandleInternal::hasFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

void ThreadPoolTaskHandleInternal::signalThatTaskIsComplete(bool failed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both flags change under one lock, so whoever sees complete_ also sees the final failed_.
        // Before that, hasFailed returns false.
        complete_ = true;
        failed_ = failed;
    }
    cv_.notify_all();
}

ThreadPool::~ThreadPool() {
    bool in_pool = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!threads_.empty()) {
            const auto me = std::this_thread::get_id();
            in_pool =
                std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
        }
    }
    if (!threads_.empty()) {
        if (in_pool) {
            // A worker cannot join itself: stop everyone and let the threads finish on their own.
            stopAndCancelRemainingTasks(false);
            for (auto& t : threads_)
                if (t.joinable()) t.detach();
        } else {
            stopAndCancelRemainingTasks(true);
            // The stop above returns early when no worker is running, yet finished threads still
            // need joining: destroying a joinable std::thread terminates the process.
            joinWorkers();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    threads_.clear();
}

void ThreadPool::start(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ > 0) return;
    // Threads left over from an earlier stop have left their loop; reap them before starting again.
    std::vector<std::thread> old;
    old.swap(threads_);
    lock.unlock();
    for (auto& t : old)
        if (t.joinable()) t.join();
    lock.lock();
    // The lock was released during the joins, so another caller may have started the pool
    // meanwhile.
    if (running_ > 0) return;
    thread_count_ = n;
    keep_running_ = true;
    accepting_ = true;
    stop_when_drained_ = false;
    for (size_t i = 0; i < n; ++i) {
        threads_.emplace_back(&ThreadPool::workerLoop, this);
        // Waiting releases the lock so that the new worker can enter its loop and raise running_.
        // For n = 4, the third pass goes on once running_ reaches 3.
        cv_.wait(lock, [&] { return running_ >= i + 1; });
    }
}

std::shared_ptr<ThreadPoolTaskHandle> ThreadPool::addTask(std::function<void()> job) {
    std::shared_ptr<ThreadPoolTaskHandleInternal> handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Callers must expect a null handle once a stop has closed the pool. Before the first
        // start jobs are accepted and wait in the queue.
        if (!accepting_) return nullptr;
        handle = std::make_shared<ThreadPoolTaskHandleInternal>();
        queue_.push_back(ThreadPoolRecord{handle, std::move(job)});
    }
    cv_.notify_one();
    return handle;
}

void ThreadPool::stopAndCompleteRemainingTasks(bool join) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ == 0) return;
        KV_INFO(tag_, "PThread is stopping, completing remaining tasks (queued: %d)", static_cast<int>(queue_.size()));
        // With no new jobs let in, the queue can only shrink, so draining comes to an end.
        accepting_ = false;
        stop_when_drained_ = true;
    }
    cv_.notify_all();
    if (join) joinWorkers();
}

void ThreadPool::stopAndCancelRemainingTasks(bool join) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ == 0) return;
        KV_INFO(tag_, "PThread is stopping, canceling remaining tasks (queued: %d)", static_cast<int>(queue_.size()));
        // Workers test this flag between jobs, so a job already under way runs to its end.
        keep_running_ = false;
        accepting_ = false;
    }
    cv_.notify_all();
    if (join) joinWorkers();
}

bool ThreadPool::isRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ > 0;
}

size_t ThreadPool::runningWorkers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

size_t ThreadPool::threadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_count_;
}

bool ThreadPool::isCurrentThreadInPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto me = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

void ThreadPool::joinWorkers() {
    // Only the thread that owns the pool joins; workers never join each other.
    std::vector<std::thread*> joinable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : threads_)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) joinable.push_back(&t);
    }
    // Joined without the lock, because a worker needs mutex_ to leave its loop; holding it here
    // would deadlock. The pointers require that threads_ stays unchanged meanwhile.
    for (auto* t : joinable) t->join();
}

void ThreadPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    KV_INFO(tag_, "PThread started (queued: %d)", static_cast<int>(queue_.size()));
    ++running_;
    cv_.notify_all();
    while (keep_running_) {
        if (!queue_.empty()) {
            ThreadPoolRecord record = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked so that jobs run in parallel and may call addTask themselves.
            lock.unlock();
            bool failed = false;
            // One failing job must not take the process down: report it and carry on.
            try {
                record.job();
            } catch (const std::exception& e) {
                failed = true;
                KV_ERROR(tag_, "Thread pool job failed with an exception: %s", e.what());
            } catch (...) {
                failed = true;
                KV_ERROR(tag_, "Thread pool job failed with an unknown exception");
            }
            // Waiters can resume from here on, possibly before the job's captures are released.
            record.handle->signalThatTaskIsComplete(failed);
            record = ThreadPoolRecord{};  // release the job's captures outside the pool lock
            lock.lock();
        } else if (stop_when_drained_) {
            // The queue is empty, so no job is lost. No notify is needed: the stop woke the
            // sleeping workers, and none goes back to waiting while stop_when_drained_ is set.
            keep_running_ = false;
        } else {
            // No predicate is needed, since the loop checks the flags and queue again after a
            // notify, a timeout or a spurious wakeup.
            cv_.wait_for(lock, std::chrono::seconds(10));
        }
    }
    --running_;
    KV_INFO(tag_, "PThread is exiting.");
}

}  // namespace tvk
