// relaygate_bench_peer MODE [options]
//
// The benchmark's helper process: the driver (relaygate_bench) starts it
// wherever a figure needs another process.  It finds its report pipe on
// descriptor 3 and the driver's control pipe on descriptor 4.
//   listen       a host that subscribes a sink and reports what arrives
//   post         a host that posts as fast as it can
//   http-reply   the baseline's bare HTTP server
//   mqtt-listen  the MQTT reference's subscriber
//   mqtt-post    the MQTT reference's publisher

#include <cstdio>
#include <exception>
#include <string>

#include <boost/program_options.hpp>

#include "HttpReplyServer.h"
#include "PeerChannel.h"
#include "PeerReport.h"
#include "RelaygateListener.h"
#include "RelaygatePoster.h"
#ifdef RELAYGATE_BENCH_WITH_MQTT
#include "MqttPoster.h"
#include "MqttSubscriber.h"
#endif

namespace po = boost::program_options;
using namespace relaygate::bench;

// Options for all modes are parsed together into one set of listener and one set of poster
// settings, then the mode name picks the function whose return value becomes the exit status.
// Usage, option and mode errors go to stderr and exit with 2 before any record is sent.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s listen|post|http-reply|mqtt-listen|mqtt-post [options]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];

    unsigned int index = 0;
    ListenerSettings listener;
    PosterSettings poster;
    std::string replyFile;
    unsigned short port = 0;
    std::string topic;
    unsigned int ends = 1;
    double rate = 0;
    po::options_description options("options");
    // An option bound with po::value and left out keeps its variable's initial value, so the
    // defaults live in the declarations above and in the settings structs.
    options.add_options()
        ("index", po::value(&index), "index of this peer in its group")
        ("domain", po::value<std::string>(), "the Relaygate domain")
        ("topic", po::value(&topic), "the topic")
        ("each", po::bool_switch(&listener.reportEach), "listen, mqtt-listen: report every message")
        ("ends", po::value(&ends), "listen, mqtt-listen: end markers that close a burst (one per poster)")
        ("rate", po::value(&rate), "post, mqtt-post: posts per second (0: as fast as they go)")
        ("count", po::value(&poster.count), "post: messages to post (0: no limit)")
        ("seconds", po::value(&poster.seconds), "post, mqtt-post: seconds to post (0: no limit)")
        ("payload-bytes", po::value(&poster.payloadBytes), "post, mqtt-post: payload size")
        ("progress-at", po::value(&poster.progressAt), "post: report progress after this many posts")
        ("no-warm-up", "post: do not open the session before Ready")
        ("no-wait", "post: start at once instead of waiting for go")
        ("reply-file", po::value(&replyFile), "http-reply: the reply to give")
        ("port", po::value(&port), "mqtt-listen, mqtt-post: the broker's port");
    po::variables_map values;
    try {
        // The parser skips its first argument as the program name, so starting at argv + 1 makes
        // it skip the mode: for "peer post --rate 50" it reads only "--rate 50". With guessing
        // off, a shortened name such as --pay is refused instead of matching --payload-bytes.
        po::store(po::command_line_parser(argc - 1, argv + 1).options(options).style(
                      po::command_line_style::default_style & ~po::command_line_style::allow_guessing).run(),
                  values);
        // The bound variables are filled here, not by store, so they may be read only after this
        // call.
        po::notify(values);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
    // Reading an absent value with as<>() would throw outside the try block, hence the count test.
    if (values.count("domain"))
        listener.domain = poster.domain = values["domain"].as<std::string>();
    listener.topic = poster.topic = topic;
    // These switches have no default entry, so a count of 0 means the option was not given and the
    // behaviour stays on.
    poster.warmUp = values.count("no-warm-up") == 0;
    poster.waitForGo = values.count("no-wait") == 0;
    listener.ends = ends;
    poster.rate = rate;

    PeerChannel channel(index, kReportFd, kControlFd);
    if (mode == "listen")
        return runListener(listener, channel);
    if (mode == "post")
        return runPoster(poster, channel);
    if (mode == "http-reply")
        return runHttpReplyServer(replyFile, channel);
#ifdef RELAYGATE_BENCH_WITH_MQTT
    // The braces fill the settings by position, so the order must follow the struct's fields;
    // index and ends share a type, and swapping them would still compile.
    if (mode == "mqtt-listen")
        return runMqttSubscriber({port, topic, index, listener.reportEach, ends}, channel);
    if (mode == "mqtt-post")
        return runMqttPoster({port, topic, poster.seconds, poster.payloadBytes, rate}, channel);
#endif
    std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
    return 2;
}
