/*
 * Turns one snapshot of the link's figures into two texts for a monitor: a JSON object and
 * Prometheus text. Both functions only read the status they are given and keep nothing between
 * calls, so they need no order or lock of their own. The JSON carries the server address and the
 * error line as well, which the metrics text leaves out. The metrics text is built by appending
 * block after block to one string, most of them through a shared helper.
 */
#include "FederationStatus.h"

namespace relaygate {
namespace federation {

nlohmann::json federationStatusJson(const FederationStatus& status)
{
    // Each inner pair starts with a string, which is what makes the JSON library build an object
    // from this list and not an array of arrays. The keys are what readers of the object look up,
    // so renaming one breaks them.
    return {{"state", status.state},
            {"server", status.server},
            {"error", status.error},
            {"queued", status.queued},
            {"pending", status.pending},
            {"reconnects", status.reconnects},
            {"published", status.published},
            {"received", status.received},
            {"dropped", status.dropped},
            {"droppedOut", status.droppedOut},
            {"droppedIn", status.droppedIn},
            {"droppedInQueue", status.droppedInQueue},
            {"lost", status.lost},
            {"late", status.late},
            {"duplicates", status.duplicates},
            {"refused", status.refused},
            {"echoes", status.echoes},
            {"subscriptions", status.subscriptions},
            {"heldSends", status.heldSends},
            {"failBacks", status.failBacks}};
}

namespace {

// Appends one whole metric: its HELP line, its TYPE line and a single sample without labels. For
// name x, type gauge, help Size and value 3 the sample line is "x 3". Nothing is escaped, so the
// help text must hold no line break or backslash. The value is unsigned: a figure that can go
// below zero does not fit here.
void series(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value)
{
    // The std::string in front makes the whole chain string concatenation; two plain character
    // pointers could not be added.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

}  // namespace

std::string federationMetricsText(const FederationStatus& status)
{
    std::string out;
    // Compares the exact word, so a stalled or reconnecting link gives 0 here just as a stopped
    // one does.
    series(out, "relaygated_federation_connected", "gauge", "1 while the link to the cluster is up.",
           status.state == "connected" ? 1 : 0);
    // Written by hand because the samples share one HELP and TYPE header and differ only in their
    // label; series() would repeat the header for each of them.
    out += "# HELP relaygated_federation_state The link's state: 1 for the one it is in.\n"
           "# TYPE relaygated_federation_state gauge\n";
    // States the link is not in get an explicit 0, so that a series falls back when the state
    // moves on. These words must match the ones put in status.state: a word not listed here would
    // leave all the samples at 0.
    for (const char* state : {"connecting", "connected", "stalled", "reconnecting", "closed", "stopped"})
        out += std::string("relaygated_federation_state{state=\"") + state + "\"} " +
               (status.state == state ? "1" : "0") + "\n";
    series(out, "relaygated_federation_reconnects_total", "counter", "Connections to the cluster regained.",
           status.reconnects);
    series(out, "relaygated_federation_published_total", "counter", "Messages handed to the cluster.",
           status.published);
    series(out, "relaygated_federation_received_total", "counter", "Messages from the cluster routed here.",
           status.received);
    // This figure already holds the outward and inward drops that the next two series show apart,
    // so adding the three together would count each loss twice.
    series(out, "relaygated_federation_dropped_total", "counter", "Messages lost on the way to or from it.",
           status.dropped);
    series(out, "relaygated_federation_dropped_out_total", "counter",
           "Local messages not handed to the cluster (buffer full, too large).", status.droppedOut);
    series(out, "relaygated_federation_dropped_in_total", "counter",
           "Messages from the cluster that came faster than they were routed.", status.droppedIn);
    series(out, "relaygated_federation_dropped_in_queue_total", "counter",
           "Copies of messages from the cluster dropped from a local session's full queue.", status.droppedInQueue);
    // A gauge: a message counted lost that comes late after all is taken
    // back (and counted as late).
    series(out, "relaygated_federation_lost", "gauge",
           "Messages other sites published here that are missing (gaps in their numbers).", status.lost);
    series(out, "relaygated_federation_late_total", "counter",
           "Messages that came after a later one of their sender, counted lost until then.", status.late);
    series(out, "relaygated_federation_duplicates_total", "counter", "Second copies from the cluster not routed.",
           status.duplicates);
    series(out, "relaygated_federation_refused_total", "counter", "Messages from the cluster that failed the checks.",
           status.refused);
    series(out, "relaygated_federation_echoes_total", "counter", "This site's own messages that came back.",
           status.echoes);
    series(out, "relaygated_federation_subscriptions", "gauge", "Topics subscribed in the cluster.",
           status.subscriptions);
    series(out, "relaygated_federation_queued_messages", "gauge", "Messages for the cluster not handed over yet.",
           status.queued);
    series(out, "relaygated_federation_pending_bytes", "gauge",
           "Bytes for the cluster queued or held unwritten by the client.", status.pending);
    series(out, "relaygated_federation_held_sends_total", "counter",
           "Local sends that waited for room in the buffer for the cluster.", status.heldSends);
    series(out, "relaygated_federation_fail_backs_total", "counter",
           "Moves back to the first server of FederationServers.", status.failBacks);
    return out;
}

}  // namespace federation
}  // namespace relaygate
