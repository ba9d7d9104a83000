/*
 * Runs one thread's rounds of work: tasks first, then the descriptors epoll reports, then the tick
 * when it is due. Work from other threads goes through a locked queue and an eventfd that ends the
 * wait; the loop moves it to its own unlocked list for the next round. The handlers, that list and
 * the stop flag have no lock, so watch(), change() and unwatch() belong on the loop's thread, or
 * before it starts.
 */
#include "EventLoop.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace relaygate {
namespace service {

namespace {

constexpr int kEventsPerWait = 128;
// The eventfd's key: no descriptor's generation is 0.
constexpr std::uint64_t kWakeKey = 0;

// Packs the generation above the descriptor: fd 7 in generation 3 gives 0x300000007, which run()
// splits back into 7 and 3.
std::uint64_t keyOf(int fd, std::uint32_t generation)
{
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        // Saved because close() may overwrite errno. The destructor does not run when the
        // constructor throws, so the descriptors are closed here.
        int error = errno;
        ::close(m_epoll);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    epoll_event event{};
    // Edge-triggered and never read: each write is an event of its own.
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
        int error = errno;
        ::close(m_wakeFd);
        ::close(m_epoll);
        throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
}

EventLoop::~EventLoop()
{
    ::close(m_wakeFd);
    ::close(m_epoll);
}

void EventLoop::post(std::function<void()> task)
{
    // False until run() has stored the thread's id, so tasks posted earlier wait in the remote
    // queue for the first round of events.
    if (inLoopThread()) {
        m_tasks.push_back(std::move(task));
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_remoteMutex);
        m_remoteTasks.push_back(std::move(task));
        // Only the first post since the last collection writes the eventfd: five posts in a row
        // cost one write.
        wake = !m_wakePending;
        m_wakePending = true;
    }
    // Outside the lock, which the loop takes to collect the tasks.
    if (wake)
        wakeLoop();
}

void EventLoop::wakeLoop()
{
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
}


// Takes effect between tasks or handlers, not within one. A stop from another thread is seen when
// the loop collects its remote tasks, and tasks collected with it no longer run.
void EventLoop::stop()
{
    if (inLoopThread()) {
        m_stopped = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_remoteMutex);
        m_remoteStop = true;
        m_wakePending = true;
    }
    wakeLoop();
}

bool EventLoop::watch(int fd, std::uint32_t events, std::shared_ptr<IoHandler> handler)
{
    const std::uint32_t generation = m_nextGeneration++;
    if (m_nextGeneration == 0)
        m_nextGeneration = 1;
    epoll_event event{};
    event.events = events;
    event.data.u64 = keyOf(fd, generation);
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    m_handlers[fd] = Watched{std::move(handler), generation};
    return true;
}

void EventLoop::change(int fd, std::uint32_t events)
{
    auto found = m_handlers.find(fd);
    if (found == m_handlers.end())
        return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = keyOf(fd, found->second.generation);
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
}

// Call this before closing the descriptor, since epoll can remove only an open one.
void EventLoop::unwatch(int fd)
{
    if (m_handlers.erase(fd) != 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::takeRemoteTasks()
{
    std::lock_guard<std::mutex> lock(m_remoteMutex);
    // Cleared under the lock that also guards the queue, so a post after this collection writes
    // the eventfd again.
    m_wakePending = false;
    for (auto& task : m_remoteTasks)
        m_tasks.push_back(std::move(task));
    m_remoteTasks.clear();
    if (m_remoteStop)
        m_stopped = true;
}

void EventLoop::runTasks()
{
    // Only the tasks there now: those they post wait for the next round,
    // after the descriptors that are ready have had their turn.
    std::vector<std::function<void()>> tasks;
    tasks.swap(m_tasks);
    for (auto& task : tasks) {
        task();
        if (m_stopped)
            return;
    }
}

void EventLoop::run(std::chrono::milliseconds interval, const std::function<void(Clock::time_point)>& tick)
{
    m_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    Clock::time_point nextTick = Clock::now() + interval;
    epoll_event events[kEventsPerWait];
    while (!m_stopped) {
        runTasks();
        if (m_stopped)
            break;
        int timeout = 0;
        if (m_tasks.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
            // The cast truncates, so one is added: 7.4 ms left becomes 7 and waits 8, not ending
            // just short of the tick.
            timeout = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
        }
        int ready = ::epoll_wait(m_epoll, events, kEventsPerWait, timeout);
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        for (int i = 0; i < ready && !m_stopped; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                takeRemoteTasks();
                continue;
            }
            auto found = m_handlers.find(static_cast<int>(key & 0xffffffffu));
            if (found == m_handlers.end() || found->second.generation != key >> 32)
                continue;   // unwatched by an earlier handler of this round
            // A copy, so the handler outlives its own unwatch() during the call.
            std::shared_ptr<IoHandler> handler = found->second.handler;
            handler->onReady(events[i].events);
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextTick && !m_stopped) {
            tick(now);
            // Counted from now, so a late tick shifts the next one instead of causing a burst.
            nextTick = now + interval;
        }
    }
}

}  // namespace service
}  // namespace relaygate
