#include "DriverOptions.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <vector>

#include <boost/program_options.hpp>

#include "figures/Figures.h"

namespace po = boost::program_options;

namespace relaygate {
namespace bench {

namespace {

void addFigures(const std::string& list, std::set<std::string>& into)
{
    std::stringstream stream(list);
    std::string name;
    while (std::getline(stream, name, ',')) {
        if (name.empty())
            continue;
        if (findFigure(name) == nullptr)
            throw std::invalid_argument("unknown figure \"" + name + "\" (--list names them)");
        into.insert(name);
    }
}

}  // namespace

int parseDriverOptions(int argc, char** argv, DriverOptions& options)
{
    std::vector<std::string> only;
    std::string cpuIdle = "poll";
    po::options_description description(
        "relaygate_bench: the figures of record for relaygated and the library, each as a ratio to a bare\n"
        "HTTP/1.1 round trip measured in the same run.  Options");
    description.add_options()
        ("help", "print this and exit")
        ("list", po::bool_switch(&options.list), "name the figures and exit")
        ("only", po::value(&only)->composing(), "run only these figures (comma-separated, may be repeated)")
        ("rounds", po::value(&options.rounds)->default_value(options.rounds), "rounds per figure")
        ("samples", po::value(&options.samples)->default_value(options.samples), "timed calls per round")
        ("messages", po::value(&options.messages)->default_value(options.messages), "messages of the memory figure")
        ("listeners", po::value(&options.listeners)->default_value(options.listeners),
         "listening processes of the many-listeners figure")
        ("fanout", po::value(&options.fanout)->default_value(options.fanout),
         "listening processes of the fan-out figures")
        ("stream-seconds", po::value(&options.streamSeconds)->default_value(options.streamSeconds),
         "length of a round of the stream figure")
        ("delivery-wait", po::value(&options.deliveryWaitSeconds)->default_value(options.deliveryWaitSeconds),
         "seconds the many listeners may take to get one post")
        ("payload-bytes", po::value(&options.payloadBytes)->default_value(options.payloadBytes), "payload size")
        ("cpu-idle", po::value(&cpuIdle)->default_value(cpuIdle),
         "poll: keep idle CPUs polling while the run lasts (/dev/cpu_dma_latency), so that waking a halted CPU "
         "is not in the figures; any: leave idle CPUs as they are")
        ("json", po::value(&options.jsonPath), "write the results to this file as JSON")
        ("service-log", po::value(&options.serviceLog), "relaygated's log file (absolute path)")
        ("profile", po::bool_switch(&options.profile), "profile relaygated and this process during post-rtt")
        ("profile-dir", po::value(&options.profileDir), "where --profile puts its files");
    po::variables_map values;
    try {
        // Abbreviations are refused: a flag that later gains a sibling would
        // silently change meaning in someone's script.
        po::store(po::command_line_parser(argc, argv)
                      .options(description)
                      .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
                      .run(),
                  values);
        po::notify(values);
        for (const std::string& list : only)
            addFigures(list, options.only);
        if (options.rounds == 0 || options.samples == 0 || options.fanout == 0 || options.listeners == 0 ||
            options.messages == 0)
            throw std::invalid_argument("--rounds, --samples, --messages, --listeners and --fanout must be above 0");
        if (options.streamSeconds <= 0 || options.deliveryWaitSeconds <= 0)
            throw std::invalid_argument("--stream-seconds and --delivery-wait must be above 0");
        if (cpuIdle != "poll" && cpuIdle != "any")
            throw std::invalid_argument("--cpu-idle must be poll or any");
        options.holdCpusAwake = cpuIdle == "poll";
        if (!options.serviceLog.empty() && options.serviceLog[0] != '/')
            throw std::invalid_argument("--service-log must be an absolute path");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relaygate_bench: %s\n", e.what());
        return 2;
    }
    if (values.count("help")) {
        std::cout << description << "\nFigures:\n";
        for (const FigureEntry& figure : figureRegistry())
            std::cout << "  " << figure.name << "  " << figure.summary << "\n";
        return 1;
    }
    return 0;
}

}  // namespace bench
}  // namespace relaygate
