/*
 * Turns the command line into a checked DriverOptions. Boost writes most values straight into the
 * caller's struct, while the figure lists, the fan-out counts and the idle mode pass through local
 * strings that are converted afterwards. The steps run in a fixed order: parse, store into the
 * variables, apply the --quick presets, convert and check. Help comes last, so a bad option beside
 * --help still ends with 2. Failures along the way are thrown and printed in one place.
 */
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

// Splits the list at commas and skips empty pieces, so "a,,b" names a and b. The set keeps a
// figure named twice once. An unknown name throws, and the names before it are in the set by then.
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

// Keeps the order and the duplicates of the list: "10,100" gives {10, 100}. Unlike the figure
// names, an empty piece between commas is an error here, because stoul throws on it.
std::vector<unsigned int> countList(const std::string& list)
{
    std::vector<unsigned int> counts;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ',')) {
        std::size_t used = 0;
        unsigned long count = 0;
        try {
            // stoul stops at the first character that is no digit and leaves in `used` how many it
            // read.
            count = std::stoul(item, &used);
        } catch (const std::exception&) {
            // An item without a number and one too large for unsigned long both end here, and the
            // check below refuses them with the same message.
            used = 0;
        }
        // "12x" is refused because used is 2 and the size 3. "-5" wraps around to a huge unsigned
        // value and fails the upper limit, which also keeps the cast below from losing bits.
        if (used == 0 || used != item.size() || count == 0 || count > 100000)
            throw std::invalid_argument("--fanouts takes counts from 1 to 100000, comma-separated: \"" + item + "\"");
        counts.push_back(static_cast<unsigned int>(count));
    }
    // Reached with an empty list string, for which getline yields no item at all.
    if (counts.empty())
        throw std::invalid_argument("--fanouts names no count");
    return counts;
}

}  // namespace

int parseDriverOptions(int argc, char** argv, DriverOptions& options)
{
    std::vector<std::string> only;
    // This text is the default that counts: countList() replaces whatever options.fanouts held
    // before.
    std::string fanouts = "10,100";
    std::string cpuIdle = "both";
    po::options_description description(
        "relaygate_bench: the figures of record for relaygated and the library, each as the median of per-round\n"
        "ratios to a reference measured in the same round (bare HTTP, MQTT over mosquitto).  Options");
    // The defaults are read from the struct as it comes in, so those numbers are changed in
    // DriverOptions and the help text follows. The strings bound by address must live until
    // notify() has run.
    description.add_options()
        ("help", "print this and exit")
        ("list", po::bool_switch(&options.list), "name the figures and exit")
        ("only", po::value(&only)->composing(), "run only these figures (comma-separated, may be repeated)")
        ("quick", po::bool_switch(&options.quick),
         "a short run for developers: 2 rounds of 0.25 s, 20000 messages, 20 listeners (the other options "
         "given still apply)")
        ("rounds", po::value(&options.rounds)->default_value(options.rounds), "rounds per paired figure")
        ("round-seconds", po::value(&options.roundSeconds)->default_value(options.roundSeconds),
         "least seconds of each side (figure, reference) of a round")
        ("samples", po::value(&options.samples)->default_value(options.samples),
         "timed posts per round of the many-listeners figure")
        ("messages", po::value(&options.messages)->default_value(options.messages), "messages of the memory figure")
        ("listeners", po::value(&options.listeners)->default_value(options.listeners),
         "listening processes of the many-listeners figure")
        ("fanouts", po::value(&fanouts)->default_value(fanouts),
         "listening processes of each fan-out, comma-separated (the targets are of 100)")
        ("delivery-wait", po::value(&options.deliveryWaitSeconds)->default_value(options.deliveryWaitSeconds),
         "seconds the many listeners may take to get one post")
        ("cpu-idle", po::value(&cpuIdle)->default_value(cpuIdle),
         "both: judge every figure with idle CPUs left as they are, and measure each round a second time with "
         "them kept polling (/dev/cpu_dma_latency held at 0), printed as a second column; any: only the first")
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
        // notify() is what writes the values, defaults included, into the bound variables. The
        // presets below must come after it, or the defaults would overwrite them.
        po::notify(values);
        if (options.quick) {
            // What the command line gives beside --quick wins.
            if (values["rounds"].defaulted())
                options.rounds = 2;
            if (values["round-seconds"].defaulted())
                options.roundSeconds = 0.25;
            if (values["samples"].defaulted())
                options.samples = 100;
            if (values["messages"].defaulted())
                options.messages = 20000;
            if (values["listeners"].defaulted())
                options.listeners = 20;
        }
        for (const std::string& list : only)
            addFigures(list, options.only);
        options.fanouts = countList(fanouts);
        if (options.rounds == 0 || options.samples == 0 || options.listeners == 0 || options.messages == 0)
            throw std::invalid_argument("--rounds, --samples, --messages and --listeners must be above 0");
        // Written as a negated "above 0" so that NaN is refused too; a test for "<= 0" would let
        // it through.
        if (!(options.roundSeconds > 0) || !(options.deliveryWaitSeconds > 0))
            throw std::invalid_argument("--round-seconds and --delivery-wait must be above 0");
        if (cpuIdle != "both" && cpuIdle != "any")
            throw std::invalid_argument("--cpu-idle must be both or any");
        options.heldColumn = cpuIdle == "both";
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
        // main() turns this 1 into exit status 0, since asking for help is no error.
        return 1;
    }
    return 0;
}

}  // namespace bench
}  // namespace relaygate
