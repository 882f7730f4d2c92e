/*
 * Runs callers' functions on a fixed set of threads and brings the outcome back to the waiting
 * caller. run() queues a Job in its lane and sleeps on the job's own condition variable; serve(),
 * the loop of each worker, takes it, runs it with the mutex released and marks it Done. The pool's
 * one mutex guards the queues, the counters and the job states. KeyedLocks works apart from the
 * pool: a set of held keys, each released by its Guard.
 */
#include "analysis_pool.h"

#include <algorithm>

namespace server {

struct AnalysisPool::Job {
    enum class State { Queued, Running, Done, Dropped };
    const std::function<void()> *work = nullptr; // the caller's, which waits until the job is no longer running
    Lane lane = Lane::Short;
    State state = State::Queued;
    std::exception_ptr error;
    std::condition_variable changed;
};

AnalysisPool::AnalysisPool(int workers)
{
    if (workers <= 0)
        workers = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency() may answer 0; the floor of 2 covers that and keeps the long limit at
    // 1 or more.
    workers = std::max(workers, 2);
    // Set before the threads start, because serve() reads it in its wait condition.
    m_longLimit = workers - 1;
    m_threads.reserve(static_cast<std::size_t>(workers));
    for (int n = 0; n < workers; ++n)
        m_threads.emplace_back([this] { serve(); });
}

AnalysisPool::~AnalysisPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        for (auto *queue : {&m_short, &m_long}) {
            for (const std::shared_ptr<Job> &job : *queue) {
                job->state = Job::State::Dropped;
                job->changed.notify_all();
            }
            queue->clear();
        }
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
    // Callers still inside run() hold the mutex again before they leave: wait for the last one.
    std::unique_lock lock(m_mutex);
    m_callersGone.wait(lock, [this] { return m_callers == 0; });
}

void AnalysisPool::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // With 4 workers, 3 long jobs may run; a fourth stays queued while the free worker still
        // takes short ones.
        m_wake.wait(
            lock, [this] { return m_closing || !m_short.empty() || (!m_long.empty() && m_longRunning < m_longLimit); });
        if (m_closing)
            return;
        std::shared_ptr<Job> job;
        if (!m_short.empty()) {
            job = m_short.front();
            m_short.pop_front();
        } else {
            job = m_long.front();
            m_long.pop_front();
            ++m_longRunning;
        }
        job->state = Job::State::Running;
        job->changed.notify_all();
        lock.unlock();
        try {
            (*job->work)();
        } catch (...) {
            // Written without the mutex, but the caller reads it only after seeing Done under the
            // mutex.
            job->error = std::current_exception();
        }
        lock.lock();
        if (job->lane == Lane::Long) {
            --m_longRunning;
            m_wake.notify_all(); // a long job may have waited for this one's place
        }
        job->state = Job::State::Done;
        job->changed.notify_all();
    }
}

void AnalysisPool::run(Lane lane, Clock::time_point startBy, const std::function<void()> &work)
{
    const auto job = std::make_shared<Job>();
    job->work = &work;
    job->lane = lane;
    std::unique_lock lock(m_mutex);
    if (m_closing)
        throw PoolBusy("the server is stopping");
    ++m_callers;
    // Declared after the lock, so it is destroyed first, with the mutex still held, on a throw as
    // well as on a return.
    struct Leaving {
        AnalysisPool &pool;
        ~Leaving()
        {
            if (--pool.m_callers == 0)
                pool.m_callersGone.notify_all(); // under the lock: the pool cannot be gone before this returns
        }
    } leaving{*this};
    (lane == Lane::Short ? m_short : m_long).push_back(job);
    m_wake.notify_all();
    if (!job->changed.wait_until(lock, startBy, [&] { return job->state != Job::State::Queued; })) {
        auto &queue = lane == Lane::Short ? m_short : m_long;
        // A timeout with the state still Queued means no worker has popped the job, so the search
        // finds it.
        queue.erase(std::find(queue.begin(), queue.end(), job));
        job->state = Job::State::Dropped;
    }
    if (job->state == Job::State::Dropped)
        throw PoolBusy(m_closing ? "the server is stopping" : "every analysis worker is busy");
    // No deadline here: the worker uses the caller's function through a pointer, so run() must not
    // return before it ends.
    job->changed.wait(lock, [&] { return job->state == Job::State::Done; });
    if (job->error)
        std::rethrow_exception(job->error);
}

KeyedLocks::Guard::~Guard()
{
    // A guard that was moved from has no owner and releases nothing.
    if (!m_owner)
        return;
    {
        std::lock_guard lock(m_owner->m_mutex);
        m_owner->m_held.erase(m_key);
    }
    m_owner->m_released.notify_all();
}

KeyedLocks::Guard KeyedLocks::lock(const std::string &key, AnalysisPool::Clock::time_point until)
{
    std::unique_lock lock(m_mutex);
    if (!m_released.wait_until(lock, until, [&] { return m_held.count(key) == 0; }))
        throw PoolBusy("another analysis of this record is still running");
    m_held.insert(key);
    return Guard(*this, key);
}

} // namespace server
