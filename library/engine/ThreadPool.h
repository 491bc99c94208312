#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tvk {

// What a caller holds for one submitted job.
class ThreadPoolTaskHandle {
public:
    virtual ~ThreadPoolTaskHandle() = default;
    virtual bool isComplete() = 0;
    virtual void waitForTaskToComplete() = 0;
    // The job ended by throwing; the worker caught and logged the exception.
    virtual bool hasFailed() = 0;
};

class ThreadPoolTaskHandleInternal : public ThreadPoolTaskHandle {
public:
    bool isComplete() override;
    void waitForTaskToComplete() override;
    bool hasFailed() override;
    void signalThatTaskIsComplete(bool failed = false);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool complete_ = false;
    bool failed_ = false;
};

// A small fixed pool of workers taking jobs from one first-in-first-out queue.
class ThreadPool {
public:
    struct ThreadPoolRecord {
        std::shared_ptr<ThreadPoolTaskHandleInternal> handle;
        std::function<void()> job;
    };

    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    void start(size_t n);
    std::shared_ptr<ThreadPoolTaskHandle> addTask(std::function<void()> job);
    void stopAndCompleteRemainingTasks(bool join);
    void stopAndCancelRemainingTasks(bool join);
    bool isRunning();
    bool isCurrentThreadInPool();
    size_t runningWorkers();
    size_t threadCount();

private:
    void workerLoop();
    void joinWorkers();

    const char* tag_ = "KV.Quorin";
    size_t thread_count_ = 4;
    std::vector<std::thread> threads_;
    std::deque<ThreadPoolRecord> queue_;
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t running_ = 0;  // workers inside their loop
    bool keep_running_ = false;
    bool accepting_ = true;
    bool stop_when_drained_ = false;
};

}  // namespace tvk
