/*
 * Gives each end-to-end test a configured domain, then takes its sinks and service host down
 * again. SetUp writes the store through configure and initialises the library; the helpers then
 * subscribe and post from this process or run the example programs as child processes. Successful
 * subscriptions are remembered in m_sinks, which TearDown empties before it stops the host. The
 * environment and the domain are shared by the tests of one process, so what a test leaves in the
 * store or the log would be met by the next.
 */
#include "EndToEndTest.h"

#include <boost/make_shared.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include <unistd.h>

#include "ServiceHostControl.h"

namespace relaygate {
namespace testing {

namespace {

// The directories and the domain belong to the test process, not to one
// test: the library is process-wide and keeps the domain's configuration
// store and its challenge directory while a session lasts, across the tests
// of one process.  Processes never share them, so tests run in parallel.
TestEnvironment& processEnvironment()
{
    static TestEnvironment environment;
    return environment;
}

}  // namespace

// Process 4242 uses the domain "e2e-4242" in each of its tests, while the port is asked for anew
// for each fixture object.
EndToEndTest::EndToEndTest()
    : m_env(processEnvironment()),
      m_domain("e2e-" + std::to_string(::getpid())),
      m_port(TestEnvironment::freePort())
{
}

void EndToEndTest::SetUp()
{
    // Uses m_serviceSettings as it stands now, so a derived fixture fills it in its constructor; a
    // later change needs another call of configure.
    configure(m_port, relaygatedPath());
    ASSERT_TRUE(Relaygate::init(m_domain));
}

void EndToEndTest::TearDown()
{
    // The receiver thread must be gone before the sinks and the process are.
    for (IMessageSink* sink : m_sinks)
        EXPECT_EQ(MessageDispatcher::Success, dispatcher()->removeSubscriber(sink, ""));
    m_sinks.clear();
    EXPECT_TRUE(stopServiceHost(m_env.runtimeDir(), m_domain));
    if (HasFailure()) {
        std::ifstream log(hostLogPath());
        std::cerr << "--- log of the service hosts of " << m_domain << ":\n";
        // Streaming an empty buffer would set failbit on std::cerr and silence later messages. A
        // log that could not be opened also peeks as end of file.
        if (log.peek() != std::ifstream::traits_type::eof())
            std::cerr << log.rdbuf();
        std::cerr << "---" << std::endl;
    }
    // The path is the same for the next test of this process, which must not show this test's log
    // as its own.
    std::remove(hostLogPath().c_str());
}

std::string EndToEndTest::hostLogPath() const
{
    return m_env.root() + "/relaygated.log";
}

void EndToEndTest::configure(unsigned short port, const std::string& serviceHost, int backoffPauseMillis)
{
    std::map<std::string, std::string> keys = m_serviceSettings;
    // insert leaves existing keys alone, so m_serviceSettings wins: with "Relaygate/LogLevel" set
    // there to "error", the "debug" below is dropped. The same holds for a port set there,
    // whatever the `port` argument says.
    keys.insert({{"Relaygate/ListeningPort", std::to_string(port)},
                 {"Relaygate/ServiceHost", serviceHost},
                 {"Relaygate/LogFile", hostLogPath()},
                 {"Relaygate/LogLevel", "debug"},
                 {"Relaygate/BackoffPauseMillis", std::to_string(backoffPauseMillis)}});
    m_env.writeConfig(m_domain, keys);
}

MessageDispatcher::ErrorCode EndToEndTest::subscribe(IMessageSink& sink, const std::string& topic)
{
    const MessageDispatcher::ErrorCode code = dispatcher()->registerSubscriber(&sink, topic);
    // A refused sink is not remembered, because TearDown expects each removal to succeed.
    if (code == MessageDispatcher::Success)
        m_sinks.push_back(&sink);
    return code;
}

boost::shared_ptr<LocalMessage> EndToEndTest::textMessage(const std::string& topic, const std::string& text,
                                                          const std::string& type)
{
    CommonMessageProperties properties;
    properties.messageType = type;
    properties.targetTopic = topic;
    auto message = boost::make_shared<LocalMessage>(properties);
    std::string error;
    auto payload = TextPayload::create(text, error);
    // ASSERT_TRUE would need a void function, so the failure is recorded and the message is still
    // returned.
    EXPECT_TRUE(payload) << error;
    message->setPayload(payload);
    return message;
}

MessageDispatcher::ErrorCode EndToEndTest::post(const std::string& topic, const std::string& text,
                                                const std::string& type)
{
    return dispatcher()->postMessage(textMessage(topic, text, type));
}

int EndToEndTest::postFromAnotherProcess(const std::string& topic, const std::vector<std::string>& texts)
{
    std::vector<std::string> argv{RELAYGATE_EXAMPLE_POSTER, m_domain, topic};
    argv.insert(argv.end(), texts.begin(), texts.end());
    ChildProcess poster(argv, hostOptions());
    // A poster still running after 90 seconds is killed and gives -1, which fails the check below.
    const int status = poster.wait(std::chrono::seconds(90));
    EXPECT_EQ(0, status) << poster.output();
    return status;
}

std::unique_ptr<ChildProcess> EndToEndTest::listenInAnotherProcess(const std::string& topic, unsigned count)
{
    auto listener = std::make_unique<ChildProcess>(
        std::vector<std::string>{RELAYGATE_EXAMPLE_LISTENER, m_domain, topic, std::to_string(count)}, hostOptions());
    // Waiting for this line keeps the caller from posting before the listener has subscribed.
    EXPECT_TRUE(listener->waitForLine("subscribed to " + topic, std::chrono::seconds(90))) << listener->output();
    return listener;
}

ChildProcess::Options EndToEndTest::hostOptions()
{
    ChildProcess::Options options;
    options.inheritErrors = true;
    return options;
}

pid_t EndToEndTest::hostPid() const
{
    // Looked up by runtime directory and domain, not by port, so it still finds the host after
    // configure has written another port.
    return serviceHostPid(m_env.runtimeDir(), m_domain);
}

bool EndToEndTest::killHost()
{
    return killServiceHost(m_env.runtimeDir(), m_domain);
}

std::string EndToEndTest::relaygatedPath()
{
    return RELAYGATED_PATH;
}

}  // namespace testing
}  // namespace relaygate
