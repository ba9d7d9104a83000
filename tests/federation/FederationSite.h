#ifndef RELAYGATE_TESTS_FEDERATION_FEDERATION_SITE_H
#define RELAYGATE_TESTS_FEDERATION_FEDERATION_SITE_H

// One "machine" of a federation test: its own configuration and runtime
// directories, a relaygated of the domain on a port of its own, and host
// processes (federation_host) that reach it through the library.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"

namespace relaygate {
namespace testing {

// The messages a listening host printed, in order of arrival.
struct HostMessage {
    std::string topic;
    std::string payload;
    nlohmann::json fields;   // the whole line
};

class ListeningHost {
public:
    explicit ListeningHost(std::unique_ptr<ChildProcess> process) : m_process(std::move(process)) {}

    // Waits until at least `count` messages came.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<HostMessage> messages();
    std::vector<std::string> payloads();
    // Removes the host's sink from one topic; the dispatcher's code.
    int unsubscribe(const std::string& topic);
    // Ends the host: it removes its sinks and exits; its exit status.
    int finish();
    ChildProcess& process() { return *m_process; }

private:
    std::unique_ptr<ChildProcess> m_process;
};

class FederationSite {
public:
    // Writes the site's store: ListeningPort, LogFile and `keys` ("Name" of
    // section Relaygate).  Nothing runs yet.
    FederationSite(const std::string& root, const std::string& name, const std::string& domain,
                   const std::map<std::string, std::string>& keys);
    ~FederationSite();

    FederationSite(const FederationSite&) = delete;
    FederationSite& operator=(const FederationSite&) = delete;

    const std::string& name() const { return m_name; }
    unsigned short port() const { return m_port; }
    std::map<std::string, std::string> environment() const;

    // Starts relaygated and waits until /status answers.  Throws on failure.
    void start();
    // SIGTERM; the exit status (0 for a clean stop), -1 when it did not end.
    int stop();
    // SIGKILL of relaygated, as a crash: nothing is flushed or said.
    void kill9();
    bool running() const { return m_service != nullptr; }

    // relaygated run to its end with this store, for start-ups that must
    // fail: its exit status and what it wrote on stderr.
    int runUntilExit(std::string& errorText);
    // relaygated --check with this store: its exit status, its stdout and
    // its stderr.
    int runCheck(std::string& outputText, std::string& errorText);

    nlohmann::json status() const;   // null when it cannot be read
    nlohmann::json federation() const;
    // Waits until the federation object satisfies `accept`.
    bool waitForFederation(const std::function<bool(const nlohmann::json&)>& accept,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until the federation's state is "connected".
    bool waitUntilConnected(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until the topic has `count` subscribers at this site.
    bool waitForSubscribers(const std::string& topic, long count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // A listening host subscribed to the topics ("ready" printed).
    std::unique_ptr<ListeningHost> listen(const std::vector<std::string>& topics);
    // Posts `count` text messages "<content> <n>"; the host's exit status.
    int post(const std::string& topic, const std::string& content, unsigned count = 1,
             const std::vector<std::string>& header = {});

    std::string log() const;
    // Waits until the site's log holds the text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until one line of the log holds every one of `parts`.
    bool waitForLogLine(const std::vector<std::string>& parts,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The site's id in the cluster, as its log says it at start; empty when
    // it said none (yet).
    std::string siteId() const;

    static std::string hostPath();
    static std::string relaygatedPath();

private:
    std::string m_name;
    std::string m_domain;
    std::string m_configDir;
    std::string m_runtimeDir;
    std::string m_logFile;
    unsigned short m_port;
    std::unique_ptr<ChildProcess> m_service;
};

}  // namespace testing
}  // namespace relaygate

#endif
