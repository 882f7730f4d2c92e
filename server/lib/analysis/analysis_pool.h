#pragma once

// Where volume analyses run: a fixed number of worker threads, so a burst of requests cannot run more analyses
// at once than there are workers. Work comes in two lanes: short work (the upload check, the estimate) and long
// work (slicing). Short work is taken first, and long work never occupies the last worker, so a short job never
// waits behind a long one. A caller waits for its job only until a deadline: a job no worker took by then is
// dropped, never run, and the caller can answer "busy" while its client still listens.
// What this bounds is the number of analyses, not their memory: each running one holds its volume (up to the
// voxel cap, some hundreds of MB), short work may take every worker, and a slicing starts threads of its own.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace server {

// No worker took the job before its deadline (or the pool is closing); the job did not run.
class PoolBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AnalysisPool final {
public:
    using Clock = std::chrono::steady_clock;
    enum class Lane { Short, Long };

    // workers: 0 takes one per processor core; there are at least two, so short work always has one.
    explicit AnalysisPool(int workers = 0);
    // Finishes the jobs that run; queued ones are dropped and their callers hear PoolBusy. Returns once every
    // caller has left run().
    ~AnalysisPool();
    AnalysisPool(const AnalysisPool &) = delete;
    AnalysisPool &operator=(const AnalysisPool &) = delete;

    int workers() const { return static_cast<int>(m_threads.size()); }
    // How many long jobs may run at once: all workers but one.
    int longLimit() const { return m_longLimit; }

    // Runs work on a worker and waits for its end, rethrowing what it throws. Throws PoolBusy when no worker
    // took it by startBy.
    void run(Lane lane, Clock::time_point startBy, const std::function<void()> &work);

private:
    struct Job;
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_short;
    std::deque<std::shared_ptr<Job>> m_long;
    int m_longRunning = 0;
    int m_longLimit = 1;
    bool m_closing = false;
    int m_callers = 0; // inside run()
    std::condition_variable m_callersGone;
    std::vector<std::thread> m_threads;
};

// Named locks taken for a while, so two analyses of one record do not run at once while different records
// proceed in parallel. Waiting is bounded by a deadline.
class KeyedLocks final {
public:
    class Guard {
    public:
        Guard(KeyedLocks &owner, std::string key) : m_owner(&owner), m_key(std::move(key)) {}
        Guard(Guard &&other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)) {}
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        Guard &operator=(Guard &&) = delete;
        ~Guard();

    private:
        KeyedLocks *m_owner;
        std::string m_key;
    };

    // Takes the lock of key, waiting for its holder at most until `until`. Throws PoolBusy when it is still held.
    Guard lock(const std::string &key, AnalysisPool::Clock::time_point until);

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::set<std::string> m_held;
};

} // namespace server
