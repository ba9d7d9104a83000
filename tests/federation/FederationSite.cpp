/*
 * Runs one site's relaygated and its host programs as child processes and reads back what they
 * did. The constructor writes the configuration store, start() launches the service and polls
 * /status until it answers, and listen() and post() then start hosts with the same environment,
 * which names the site's directories. Tests see the results in the JSON of /status, in the log
 * files and in the lines a listening host prints. The site's waits poll against a steady-clock
 * deadline, and m_service being set is what running() reports.
 */
#include "FederationSite.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "HttpGet.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(15);
constexpr auto kHostTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(50);   // each poll is a new connection

// Two hex digits make one byte, so "6162" gives "ab"; an odd last digit is dropped and empty input
// gives an empty topic. std::stoi throws on a pair such as "zz".
std::string topicFromHex(const std::string& hex)
{
    std::string topic;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        topic.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return topic;
}

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The byte must be unsigned: 0xe9 as a negative char would shift to a negative index, while
    // here it gives digits 14 and 9, "e9".
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0f]);
    }
    return hex;
}

}  // namespace

bool ListeningHost::waitForMessages(std::size_t count, std::chrono::milliseconds timeout)
{
    return m_process->waitForLines("{", count, timeout);
}

std::vector<HostMessage> ListeningHost::messages()
{
    m_process->drain();
    std::vector<HostMessage> messages;
    for (const std::string& line : m_process->linesStartingWith("{")) {
        HostMessage message;
        message.fields = nlohmann::json::parse(line, nullptr, false);
        // A line that begins with "{" but does not parse is still added, with empty topic and
        // payload, so the list has one entry per such line and matches the count waitForMessages()
        // uses.
        if (message.fields.is_object()) {
            message.topic = topicFromHex(message.fields.value("topicHex", ""));
            message.payload = message.fields.value("payload", "");
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<std::string> ListeningHost::payloads()
{
    std::vector<std::string> payloads;
    for (const HostMessage& message : messages())
        payloads.push_back(message.payload);
    return payloads;
}

int ListeningHost::unsubscribe(const std::string& topic)
{
    // The replies already printed are counted first, so that the wait ends on the answer to this
    // command and not on an earlier one.
    const std::size_t before = m_process->linesStartingWith("unsubscribed ").size();
    if (!m_process->writeLine("unsubscribe hex:" + hexOf(topic)) ||
        !m_process->waitForLines("unsubscribed ", before + 1, kHostTimeout))
        return -1;
    // The prefix with its space is 13 characters, so "unsubscribed 0" leaves "0".
    return std::stoi(m_process->linesStartingWith("unsubscribed ").back().substr(13));
}

int ListeningHost::finish()
{
    return m_process->finish(kHostTimeout);
}

std::string FederationSite::hostPath()
{
    return FEDERATION_HOST_PATH;
}

std::string FederationSite::relaygatedPath()
{
    return RELAYGATED_PATH;
}

FederationSite::FederationSite(const std::string& root, const std::string& name, const std::string& domain,
                               const std::map<std::string, std::string>& keys)
    : m_name(name), m_domain(domain), m_port(TestEnvironment::freePort())
{
    const std::string base = root + "/" + name;
    m_configDir = base + "/config";
    m_runtimeDir = base + "/run";
    m_logFile = base + "/relaygated.log";
    // mkdir makes one level, so base comes before the two directories inside it, and root must
    // exist already. A directory left from before is accepted.
    for (const std::string& dir : {base, m_configDir, m_runtimeDir}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + dir);
    }
    std::map<std::string, std::string> all = {{"Relaygate/ListeningPort", std::to_string(m_port)},
                                              {"Relaygate/LogFile", m_logFile},
                                              {"Relaygate/LogLevel", "debug"},
                                              // A host never starts a service of its own here.
                                              {"Relaygate/ServiceHost", "/bin/false"}};
    // Assignment lets the caller's keys replace the defaults above. status() and log() go on using
    // m_port and m_logFile, whatever the keys say.
    for (const auto& key : keys)
        all["Relaygate/" + key.first] = key.second;
    writeStore(m_configDir, domain, all);
}

FederationSite::~FederationSite()
{
    if (m_service)
        stop();
}

std::map<std::string, std::string> FederationSite::environment() const
{
    return {{"RELAYGATE_CONFIG_DIR", m_configDir}, {"RELAYGATE_RUNTIME_DIR", m_runtimeDir}};
}

void FederationSite::start()
{
    ChildProcess::Options options;
    options.environment = environment();
    options.outputFile = m_logFile + ".stderr";
    m_service.reset(new ChildProcess({relaygatedPath(), "--foreground", "--domain", m_domain}, options));
    const auto deadline = Clock::now() + kStartTimeout;
    // status() is null until the service answers with a JSON object, so a refused connection or an
    // unusable reply just leads to another round.
    while (!status().is_object()) {
        if (!m_service->running()) {
            // Letting go of the ended process makes running() false, so that the fixture's
            // teardown does not try to stop it.
            m_service.reset();
            throw std::runtime_error("relaygated of site " + m_name + " ended during start-up: " + log());
        }
        // On a timeout the process stays in m_service, where a later stop() or the destructor ends
        // it.
        if (Clock::now() > deadline)
            throw std::runtime_error("relaygated of site " + m_name + " did not answer in time: " + log());
        std::this_thread::sleep_for(kPollInterval);
    }
}

int FederationSite::stop()
{
    if (!m_service)
        return -1;
    int status = m_service->signalAndWait(SIGTERM, kStopTimeout);
    m_service.reset();
    return status;
}

// No exit status is returned and running() is false afterwards, so a test may crash a site on
// purpose without failing the fixture's clean-stop check.
void FederationSite::kill9()
{
    if (m_service) {
        m_service->kill9();
        m_service.reset();
    }
}

int FederationSite::runUntilExit(std::string& errorText)
{
    ChildProcess::Options options;
    options.environment = environment();
    ChildProcess service({relaygatedPath(), "--foreground", "--domain", m_domain}, options);
    int status = service.finish(kStartTimeout);
    errorText = service.errorOutput();
    return status;
}

int FederationSite::runCheck(std::string& outputText, std::string& errorText)
{
    ChildProcess::Options options;
    options.environment = environment();
    ChildProcess check({relaygatedPath(), "--check", "--domain", m_domain}, options);
    int status = check.finish(kStartTimeout);
    outputText = check.output();
    errorText = check.errorOutput();
    return status;
}

nlohmann::json FederationSite::status() const
{
    std::string body;
    std::string error;
    if (!httpGet(m_port, "/status", body, error))
        return nullptr;
    // With exceptions off, a malformed body gives a discarded value. That and any other non-object
    // become null, so callers need to test is_object() alone.
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    return document.is_object() ? document : nlohmann::json();
}

nlohmann::json FederationSite::federation() const
{
    nlohmann::json document = status();
    return document.is_object() && document.contains("federation") ? document["federation"] : nlohmann::json();
}

bool FederationSite::waitForFederation(const std::function<bool(const nlohmann::json&)>& accept,
                                       std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        nlohmann::json federation = this->federation();
        if (federation.is_object() && accept(federation))
            return true;
        // The deadline is looked at after the check, so even a zero timeout tests the state once,
        // and a sleep is followed by one more try.
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool FederationSite::waitUntilConnected(std::chrono::milliseconds timeout) const
{
    return waitForFederation([](const nlohmann::json& f) { return f.value("state", "") == "connected"; }, timeout);
}

bool FederationSite::waitForSubscribers(const std::string& topic, long count, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A topic without an entry counts as 0, so waiting for 0 succeeds once the topic has gone
        // from the list. An unreadable status is not taken for zero: the comparison is skipped and
        // the loop goes on.
        long subscribers = 0;
        nlohmann::json document = status();
        if (document.is_object()) {
            for (const auto& entry : document["topics"]) {
                if (entry.value("topic", "") == topic)
                    subscribers = entry.value("subscribers", 0L);
            }
            if (subscribers == count)
                return true;
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::unique_ptr<ListeningHost> FederationSite::listen(const std::vector<std::string>& topics)
{
    std::vector<std::string> argv = {hostPath(), "listen", m_domain};
    // In hex a topic may hold bytes that an argument cannot carry, such as a zero byte.
    for (const std::string& topic : topics)
        argv.push_back("hex:" + hexOf(topic));
    ChildProcess::Options options;
    options.environment = environment();
    options.pipeInput = true;
    auto process = std::make_unique<ChildProcess>(argv, options);
    if (!process->waitForLine("ready", kHostTimeout))
        throw std::runtime_error("a listening host of site " + m_name + " did not subscribe: " +
                                 process->errorOutput());
    return std::make_unique<ListeningHost>(std::move(process));
}

int FederationSite::post(const std::string& topic, const std::string& content, unsigned count,
                         const std::vector<std::string>& header)
{
    std::vector<std::string> argv = {hostPath(), "post", m_domain, "hex:" + hexOf(topic), content,
                                     std::to_string(count)};
    argv.insert(argv.end(), header.begin(), header.end());
    ChildProcess::Options options;
    options.environment = environment();
    ChildProcess process(argv, options);
    return process.finish(kHostTimeout);
}

bool FederationSite::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // The whole log is read anew in each round, so text written before the call matches at once.
    while (log().find(text) == std::string::npos) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool FederationSite::waitForLogLine(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::istringstream lines(log());
        std::string line;
        while (std::getline(lines, line)) {
            // The parts may stand in any order and may overlap, but must share one line; an empty
            // list accepts the first line.
            bool all = true;
            for (const std::string& part : parts)
                all = all && line.find(part) != std::string::npos;
            if (all)
                return true;
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::string FederationSite::siteId() const
{
    // The last start's: a site started again has a new id.
    const std::string mark = "federation: site ";
    const std::string text = log();
    const std::size_t at = text.rfind(mark);
    if (at == std::string::npos)
        return std::string();
    const std::size_t begin = at + mark.size();
    // The id runs from the mark to the next space: "federation: site ab12 joined" gives "ab12".
    return text.substr(begin, text.find(' ', begin) - begin);
}

std::string FederationSite::log() const
{
    std::stringstream text;
    for (const std::string& path : {m_logFile, m_logFile + ".stderr"}) {
        std::ifstream file(path);
        if (file)
            text << "---- " << path << "\n" << file.rdbuf();
    }
    return text.str();
}

}  // namespace testing
}  // namespace relaygate
