// The worker pool: start, the two ways to stop, handles, failing jobs and the worker count.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/ThreadPool.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

// Sets the log level to errors for the life of the object and restores the saved level on exit.
// Where it is declared before the pool it is destroyed after it, so the pool's shutdown messages
// are muted too.
struct Quiet {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    Quiet() { KVLogAPI::SetLogLevel(KV_LOG_ERRORS); }
    ~Quiet() { KVLogAPI::SetLogLevel(saved); }
};

// A gate a job can wait at until the test opens it.
struct Gate {
    // Guards both flags. One condition variable serves both directions, so every wait has its own
    // predicate and every change wakes all waiters.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    // Runs on the worker. It announces its arrival, then blocks; the wait gives up the mutex,
    // which lets waitEntered and release take it. If the gate is already open, the predicate lets
    // it straight through.
    void pass() {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// Spins with no time limit, so a pool that keeps reporting itself running hangs the test instead
// of failing it.
void waitUntilStopped(ThreadPool& pool) {
    while (pool.isRunning()) std::this_thread::yield();
}

TEST(ThreadPool, StartCountsWorkersAndIgnoresASecondStart) {
    Quiet quiet;
    ThreadPool pool;
    EXPECT_FALSE(pool.isRunning());
    pool.start(4);
    EXPECT_EQ(pool.runningWorkers(), 4u);
    // A start on a running pool is ignored: the count stays at 4 and becomes neither 2 nor 6.
    pool.start(2);
    EXPECT_EQ(pool.runningWorkers(), 4u);
    EXPECT_EQ(pool.threadCount(), 4u);
    EXPECT_FALSE(pool.isCurrentThreadInPool());
    std::atomic<bool> inside{false};
    // Waiting on the handle makes sure the job has stored its answer before the test reads it.
    pool.addTask([&] { inside = pool.isCurrentThreadInPool(); })->waitForTaskToComplete();
    EXPECT_TRUE(inside);
    pool.stopAndCompleteRemainingTasks(true);
    EXPECT_EQ(pool.runningWorkers(), 0u);
    // A stopped pool can be started again.
    pool.start(3);
    EXPECT_EQ(pool.runningWorkers(), 3u);
}

TEST(ThreadPool, JobsRunConcurrentlyAndCompleteTheirHandles) {
    Quiet quiet;
    ThreadPool pool;
    pool.start(4);
    std::atomic<int> sum{0};
    std::vector<std::shared_ptr<ThreadPoolTaskHandle>> handles;
    // The job takes i by value because the loop changes it before the job may run. The total is
    // 100 * 101 / 2 = 5050.
    for (int i = 1; i <= 100; ++i) handles.push_back(pool.addTask([&sum, i] { sum += i; }));
    for (auto& h : handles) {
        h->waitForTaskToComplete();
        EXPECT_TRUE(h->isComplete());
        EXPECT_FALSE(h->hasFailed());
    }
    EXPECT_EQ(sum.load(), 5050);
}

TEST(ThreadPool, StopAndCompleteRunsQueuedJobsAndRefusesNewOnes) {
    Quiet quiet;
    ThreadPool pool;
    // With a single worker held at the gate, the later jobs cannot start and are certain to be
    // still queued when the pool is told to stop.
    pool.start(1);
    Gate gate;
    std::atomic<int> ran{0};
    auto first = pool.addTask([&] { gate.pass(); });
    gate.waitEntered();
    std::vector<std::shared_ptr<ThreadPoolTaskHandle>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(pool.addTask([&] { ++ran; }));
    // Must not wait here: the sole worker is blocked at a gate that this thread opens two
    // statements later.
    pool.stopAndCompleteRemainingTasks(false);
    EXPECT_EQ(pool.addTask([&] { ++ran; }), nullptr);
    gate.release();
    for (auto& h : queued) h->waitForTaskToComplete();
    // Three, not four: the queued jobs ran and the refused one did not.
    EXPECT_EQ(ran.load(), 3);
    // The gate and the counter are destroyed before the pool, so the test waits for the pool to
    // stop before leaving the scope.
    waitUntilStopped(pool);
}

TEST(ThreadPool, StopAndCancelDropsQueuedJobs) {
    Quiet quiet;
    ThreadPool pool;
    pool.start(1);
    Gate gate;
    std::atomic<int> ran{0};
    auto first = pool.addTask([&] { gate.pass(); });
    // The first job must already be running when the cancel comes; if it were still queued it
    // could be dropped as well, and the wait on its handle below relies on it finishing.
    gate.waitEntered();
    std::vector<std::shared_ptr<ThreadPoolTaskHandle>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(pool.addTask([&] { ++ran; }));
    pool.stopAndCancelRemainingTasks(false);
    gate.release();
    first->waitForTaskToComplete();
    waitUntilStopped(pool);
    EXPECT_EQ(ran.load(), 0);
    // These handles are queried, not waited for, because a dropped job leaves its handle
    // incomplete.
    for (auto& h : queued) EXPECT_FALSE(h->isComplete());
}

TEST(ThreadPool, DestroyingDiscardsQueuedJobs) {
    Quiet quiet;
    // Declared outside both pool scopes because the jobs write to it by reference and may run
    // until their pool is gone.
    std::atomic<int> ran{0};
    std::shared_ptr<ThreadPoolTaskHandle> handle;
    {
        ThreadPool pool;  // accepting, but never started
        handle = pool.addTask([&] { ++ran; });
        ASSERT_NE(handle, nullptr);
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(handle->isComplete());
    {
        ThreadPool pool;
        pool.start(4);
        // How many of the 20 jobs run before destruction depends on timing, so no count is
        // checked.
        for (int i = 0; i < 20; ++i) pool.addTask([&] { ++ran; });
    }  // joins its workers
}

TEST(ThreadPool, ThrowingJobIsReportedAndThePoolCarriesOn) {
    ThreadPool pool;
    {
        Quiet quiet;
        pool.start(2);
    }
    ::testing::internal::CaptureStderr();
    auto failing = pool.addTask([] { throw std::runtime_error("face 3 broke"); });
    failing->waitForTaskToComplete();
    // An int carries no what() text, so this job takes the other reporting path, the one for
    // unknown exceptions.
    auto unknown = pool.addTask([] { throw 7; });
    unknown->waitForTaskToComplete();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failing->isComplete());
    EXPECT_TRUE(failing->hasFailed());
    EXPECT_TRUE(unknown->hasFailed());
    EXPECT_NE(err.find("KV.Quorin | ERROR | Thread pool job failed with an exception: face 3 broke"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Thread pool job failed with an unknown exception"), std::string::npos) << err;
    std::atomic<bool> ran{false};
    pool.addTask([&] { ran = true; })->waitForTaskToComplete();
    EXPECT_TRUE(ran);
    // Both workers are still there after two throwing jobs, so an exception does not cost the pool
    // a thread.
    EXPECT_EQ(pool.runningWorkers(), 2u);
    Quiet quiet;
    // This guard was declared after the pool and is destroyed first, so the pool is stopped and
    // waited for while the level is still lowered.
    pool.stopAndCancelRemainingTasks(true);
}

TEST(ThreadPool, LogsStartAndStop) {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ALL);
    ::testing::internal::CaptureStdout();
    {
        // The inner scope ends the pool before the captured output is read, so the worker's exit
        // message is in it.
        ThreadPool pool;
        pool.start(1);
        pool.stopAndCompleteRemainingTasks(true);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    KVLogAPI::SetLogLevel(saved);
    EXPECT_NE(out.find("KV.Quorin | INFO | PThread started (queued: 0)"), std::string::npos) << out;
    EXPECT_NE(out.find("PThread is stopping, completing remaining tasks (queued: 0)"), std::string::npos) << out;
    EXPECT_NE(out.find("PThread is exiting."), std::string::npos) << out;
}

}  // namespace
}  // namespace tvk
