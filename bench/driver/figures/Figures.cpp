/*
 * Keeps the table that ties a figure's name to its summary and to the function that measures it.
 * Callers walk the whole table or ask for one entry by name, and both ways lead to the same
 * entries, so a figure added to the table can be reached through either.
 */
#include "figures/Figures.h"

namespace relaygate {
namespace bench {

const std::vector<FigureEntry>& figureRegistry()
{
    // Built on the first call and kept until the program ends, so the pointers that findFigure
    // returns into it stay valid.
    static const std::vector<FigureEntry> figures = {
        {"post-rtt", "postMessage round trip with an open session / bare HTTP keep-alive of the same bytes",
         runPostRoundTrip},
        {"deliver-1k", "post -> onMessage in another process, 1 KiB / MQTT QoS 0 publish -> callback", runDelivery1K},
        {"deliver-64k", "the same at 64 KiB", runDelivery64K},
        {"deliver-1m", "the same at 1 MiB", runDelivery1M},
        {"fanout", "one post -> each of --fanouts (10, 100) listening processes, the first and all / MQTT",
         runFanOut},
        {"stream", "1 poster -> 1 listener as fast as they go, posts/s / MQTT", runStream},
        {"4to4-topic", "4 posters -> 4 listeners on one topic, posts/s / MQTT", runFourToFourOneTopic},
        {"4to4-topics", "4 posters -> 4 listeners on 4 topics, posts/s / MQTT", runFourToFourTopics},
        {"cpu", "CPU per message of relaygated / mosquitto and of a listener / an MQTT subscriber, 1 -> 1 at 2000/s",
         runCpuPerMessage},
        {"probe", "the per-call \"is the service host up\" probe (OmbrixStarter::pluginsLoaded)", runServiceProbe},
        {"rss", "RSS growth of relaygated, the poster and the listener over --messages messages", runMemoryGrowth},
        {"listeners", "--listeners listening processes: how many are served, and a post's p99 beside them",
         runManyListeners},
    };
    return figures;
}

// Needs the exact name, case included, and gives null when no entry has it, so callers must check
// the result.
const FigureEntry* findFigure(const std::string& name)
{
    for (const FigureEntry& figure : figureRegistry()) {
        if (name == figure.name)
            return &figure;
    }
    return nullptr;
}

}  // namespace bench
}  // namespace relaygate
