// relaygate_e2e_exit_with_sink DOMAIN TOPIC HOW [posting]
//
// A host that leaves without removing its sink, while messages arrive:
// prints "subscribed", waits for the first message ("received"), then
// leaves as HOW says:
//   exit         std::exit from main, the sink on main's stack
//   return       return from main, the sink a static object
//   other-thread std::exit from another thread while main waits
//   from-sink    std::exit from inside onMessage
//   shutdown     Relaygate::shutdown(), then return from main
// With "posting", two threads of its own post to TOPIC.pressure in a loop
// from the subscription on, up to and through the exit.
// Exit status 0 unless setting up failed (1) or the arguments are wrong (2).

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>

#include <relaygate/RelaygateAll.h>

namespace {

class CountingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage>) override
    {
        if (m_exitInside) {
            // After main's "subscribed", so that the lines keep their order.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_arrived.wait(lock, [&] { return m_announced; });
            std::cout << "received" << std::endl;
            std::exit(0);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_arrived.notify_all();
    }

    bool waitForFirst()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return m_count > 0; });
    }

    // main has said it is subscribed.
    void announced()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_announced = true;
        m_arrived.notify_all();
    }

    bool m_exitInside = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    unsigned long m_count = 0;
    bool m_announced = false;
};

CountingSink s_staticSink;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "posting"))
        return 2;
    const std::string how = argv[3];
    const bool posting = argc == 5;
    if (!Relaygate::init(argv[1]))
        return 2;
    CountingSink stackSink;
    CountingSink& sink = how == "return" || how == "shutdown" ? s_staticSink : stackSink;
    sink.m_exitInside = how == "from-sink";
    if (MessageDispatcher::getInstance()->registerSubscriber(&sink, argv[2]) != MessageDispatcher::Success) {
        std::cout << "error: " << Relaygate::lastError() << std::endl;
        return 1;
    }
    std::cout << "subscribed" << std::endl;
    if (posting) {
        const std::string pressure = std::string(argv[2]) + ".pressure";
        for (int i = 0; i < 2; ++i) {
            std::thread([pressure] {
                for (;;) {
                    CommonMessageProperties properties;
                    properties.targetTopic = pressure;
                    MessageDispatcher::getInstance()->postMessage(
                        boost::shared_ptr<LocalMessage>(new LocalMessage(properties)));
                }
            }).detach();
        }
    }
    sink.announced();
    if (how == "from-sink") {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!sink.waitForFirst())
        return 1;
    std::cout << "received" << std::endl;
    if (how == "exit")
        std::exit(0);
    if (how == "other-thread") {
        std::thread([] { std::exit(0); }).detach();
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (how == "shutdown")
        Relaygate::shutdown();
    return 0;
}
