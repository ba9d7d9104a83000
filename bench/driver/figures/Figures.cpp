#include "figures/Figures.h"

namespace relaygate {
namespace bench {

const std::vector<FigureEntry>& figureRegistry()
{
    static const std::vector<FigureEntry> figures = {
        {"post-rtt", "postMessage round trip with an open session", runPostRoundTrip},
        {"post-deliver", "post -> onMessage in another process", runPostDelivery},
        {"post-fanout", "one post -> every one of --fanout listening processes", runPostFanOut},
        {"probe", "the per-call \"is the service host up\" probe (OmbrixStarter::pluginsLoaded)", runServiceProbe},
        {"rss", "RSS growth of relaygated, the poster and the listener over --messages messages", runMemoryGrowth},
        {"stream", "one poster -> one listener for --stream-seconds: rate received and messages lost",
         runSustainedStream},
        {"listeners", "--listeners listening processes: how many are served, and a post's p99 beside them",
         runManyListeners},
        {"mqtt-deliver", "reference: MQTT QoS 0 publish -> subscriber callback over a local mosquitto",
         runMqttDelivery},
        {"mqtt-fanout", "reference: one MQTT publish -> --fanout subscribers", runMqttFanOut},
    };
    return figures;
}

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
