/*
 * Turns a failed connection's status and error text into one sentence and a flag that says whether
 * the configuration is to blame. explainConnectFailure strips the source place, then goes through
 * a chain of cases in which the first match wins, from the most specific cause to the general one.
 * The order therefore matters: a case moved up can hide a narrower one below it. The matching
 * rests on words in the client's and the TLS library's messages, so other wording there changes
 * which case is chosen.
 */
#include "ConnectFailure.h"

#include <nats/nats.h>

namespace relaygate {
namespace federation {

namespace {

// The search is case-sensitive, and an empty `part` is found in any text; the caller tests the
// credentials path for emptiness first for that reason.
bool mentions(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// "(conn.c:1905): Authorization Violation" -> "Authorization Violation"
std::string withoutSourcePlace(const std::string& detail)
{
    // Both the opening parenthesis and the "): " mark are needed; a text with only one of them
    // comes back whole.
    if (!detail.empty() && detail[0] == '(') {
        std::size_t end = detail.find("): ");
        if (end != std::string::npos)
            return detail.substr(end + 3);
    }
    return detail;
}

}  // namespace

ConnectFailure explainConnectFailure(int natsStatusValue, const std::string& rawDetail, bool usesTls,
                                     bool hasClientCertificate, const std::string& credentialsFile)
{
    const natsStatus status = static_cast<natsStatus>(natsStatusValue);
    const std::string detail = withoutSourcePlace(rawDetail);
    // `said` is what the operator reads and falls back to the status's own text, while the cases
    // below search only `detail`, which may be empty.
    const std::string said = detail.empty() ? std::string(natsStatus_GetText(status)) : detail;
    ConnectFailure failure;
    // Set before the chain because the last case alone clears it; a new case added above that one
    // counts as a configuration fault unless it says otherwise.
    failure.configurationFault = true;
    // The client names the file, or what it could not find or decode in it
    // (a seed with a bad checksum, no JWT block), before it reaches a server.
    const bool aboutCredentials =
        !credentialsFile.empty() &&
        (mentions(detail, credentialsFile) || mentions(detail, "seed") || mentions(detail, "checksum") ||
         mentions(detail, "jwt") || mentions(detail, "JWT") || mentions(detail, "nkey") ||
         mentions(detail, "encoded") || mentions(detail, "base32"));
    // Comes before the status is looked at, so a message about the seed or the file wins over a
    // general authentication failure. Without a credentials file the flag is false, whatever words
    // the message holds.
    if (aboutCredentials) {
        failure.text = "Relaygate/FederationCredentials is not accepted by the NATS client (" + said +
                       "): the file is not there, not readable, or holds no usable user JWT and seed";
    } else if (status == NATS_CONNECTION_AUTH_FAILED || mentions(detail, "Authorization Violation") ||
        mentions(detail, "Authentication")) {
        failure.text = "the cluster refused this site's authentication (" + said +
                       "): check Relaygate/FederationCredentials against the server's users";
    } else if (status == NATS_SECURE_CONNECTION_WANTED) {
        failure.text = "the server speaks no TLS, but this site asks for it (a tls:// server in "
                       "Relaygate/FederationServers, or Relaygate/FederationTlsCa set)";
    } else if (status == NATS_SECURE_CONNECTION_REQUIRED) {
        failure.text = "the server asks for TLS: list it as tls:// in Relaygate/FederationServers and set "
                       "Relaygate/FederationTlsCa";
    } else if (status == NATS_SSL_ERROR &&
               (mentions(detail, "verify") || mentions(detail, "issuer") || mentions(detail, "self signed") ||
                mentions(detail, "self-signed") || mentions(detail, "hostname"))) {
        // Must stay ahead of the plain NATS_SSL_ERROR case, which would otherwise take these and
        // report only a failed handshake.
        failure.text = "the server's certificate is not trusted: it is not signed by a CA of "
                       "Relaygate/FederationTlsCa or does not name the server (" + said + ")";
    } else if (status == NATS_SSL_ERROR) {
        failure.text = "the TLS handshake with the server failed (" + said + ")";
    } else if (usesTls && (status == NATS_PROTOCOL_ERROR || status == NATS_CONNECTION_CLOSED ||
                           mentions(detail, "certificate"))) {
        // A server that verifies clients ends the connection right after
        // the handshake when it refuses the client's certificate.
        failure.text = std::string("the server ended the connection after the TLS handshake: it refused this "
                                   "site's certificate (Relaygate/FederationTlsCert") +
                       (hasClientCertificate ? ")" : ", which is not set)") + " (" + said + ")";
    } else {
        // Takes whatever matched nothing above. A connection closed by the server lands here when
        // TLS is not in use, but in the case before when it is.
        failure.configurationFault = false;
        failure.text = "no server of the cluster answers (" + said + ")";
    }
    return failure;
}

}  // namespace federation
}  // namespace relaygate
