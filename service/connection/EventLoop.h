#ifndef RELAYGATED_EVENT_LOOP_H
#define RELAYGATED_EVENT_LOOP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace relaygate {
namespace service {

// Something the loop tells when its descriptor is ready.
class IoHandler {
public:
    virtual ~IoHandler() = default;
    // `events` are epoll's: EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR.
    virtual void onReady(std::uint32_t events) = 0;
};

// One thread's event loop: level-triggered epoll over the descriptors it
// watches, tasks posted to it, and a tick at a fixed interval.  Readiness
// stays registered while it is wanted, so reading and writing cost their
// own system calls and nothing to arm the next wait, and a read is tried
// only when the kernel said there is something to read.
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    EventLoop();   // throws std::system_error when epoll or eventfd cannot be had
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs on the calling thread until stop(): tasks, readiness, and `tick`
    // every `interval`.
    void run(std::chrono::milliseconds interval, const std::function<void(Clock::time_point)>& tick);

    // From any thread: runs `task` on the loop's thread, after what it is
    // doing now and after the tasks posted before.
    void post(std::function<void()> task);
    void stop();

    // On the loop's thread.
    bool inLoopThread() const { return std::this_thread::get_id() == m_thread.load(std::memory_order_relaxed); }
    // Watches `fd` for `events` (0: for nothing, but still known).  False
    // and errno when epoll refuses.
    bool watch(int fd, std::uint32_t events, std::shared_ptr<IoHandler> handler);
    void change(int fd, std::uint32_t events);
    void unwatch(int fd);

private:
    void runTasks();
    void takeRemoteTasks();
    void wakeLoop();

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<std::thread::id> m_thread{std::thread::id()};
    bool m_stopped = false;
    std::vector<std::function<void()>> m_tasks;     // the loop thread's own
    std::mutex m_remoteMutex;
    std::vector<std::function<void()>> m_remoteTasks;
    bool m_remoteStop = false;
    bool m_wakePending = false;                     // under m_remoteMutex: the eventfd was written
    // A descriptor closed and reused within one round of events is told
    // apart by its generation, so the new one never gets the old one's.
    struct Watched {
        std::shared_ptr<IoHandler> handler;
        std::uint32_t generation = 0;
    };
    std::unordered_map<int, Watched> m_handlers;
    std::uint32_t m_nextGeneration = 1;
};

}  // namespace service
}  // namespace relaygate

#endif
