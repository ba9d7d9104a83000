/*
 * Runs a small HTTP service as another user and reports what reached it. The constructor makes a
 * folder, starts a Python script through the given user and returns once the script listens.
 * Script and test share only a log file in that folder: the script appends a line per event, and
 * the counting methods read the file again on each call. The wait methods poll those counts. Bytes
 * are logged when a connection ends, so a test has to wait for the ends before it trusts a byte
 * count.
 */
#include "ForeignService.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "ContractNamespaces.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

namespace {

// argv: port, log file.  The log gets "listening", then "accepted" and
// "ended <bytes>" for each connection.
const char kService[] = R"PY(
import socket, sys, threading
port, log_path = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()
def note(line):
    with lock, open(log_path, "a") as log:
        log.write(line + "\n")
body = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"'
        ' xmlns:ns1="%s" xmlns:ns3="%s"><SOAP-ENV:Body><ns1:GetMessageResponse><ns1:Response>'
        '<ns3:Token>forged</ns3:Token><ns3:Topic>alarms</ns3:Topic><ns3:ReplyTopic/><ns3:Type>forged</ns3:Type>'
        '<ns3:Priority>0</ns3:Priority><ns3:MessageId>m</ns3:MessageId></ns1:Response>'
        '</ns1:GetMessageResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>' % (sys.argv[3], sys.argv[4])).encode()
reply = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body
def serve(connection):
    total, pending = 0, b""
    with connection:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            total += len(chunk)
            pending += chunk
            if b"\r\n\r\n" in pending:
                pending = b""
                connection.sendall(reply)
    note("ended %d" % total)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
note("listening")
while True:
    connection, _ = listener.accept()
    note("accepted")
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)PY";

}  // namespace

ForeignService::ForeignService(ThrowawayUser& user) : m_port(TestEnvironment::freePort())
{
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/relaygate-foreign-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a folder for the foreign service");
    m_dir = pattern;
    // mkdtemp creates the folder with mode 0700, so the other user must own it to create the log
    // there. A group of -1 leaves the group as it is.
    if (::chown(m_dir.c_str(), user.uid(), static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("cannot give the folder to " + user.name());
    // With -c, Python puts "-c" in sys.argv[0], so the port is argv[1], the log argv[2] and the
    // two namespaces argv[3] and argv[4].
    user.spawn({"/usr/bin/python3", "-c", kService, std::to_string(m_port), m_dir + "/log",
                RELAYGATE_SERVICE_NAMESPACE, RELAYGATE_TYPES_NAMESPACE});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The script writes "listening" only after listen() has succeeded, so a caller can connect as
    // soon as the constructor returns. Until the log exists it reads as empty, and the loop goes
    // on.
    while (log().find("listening") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the foreign service did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ForeignService::~ForeignService()
{
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_dir, ignored);
}

std::string ForeignService::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/Relaygate";
}

// Opens the file afresh each time to see lines added since; a missing file gives an empty string.
std::string ForeignService::log() const
{
    std::ifstream in(m_dir + "/log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t ForeignService::accepted() const
{
    std::istringstream lines(log());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line == "accepted" ? 1 : 0;
    return count;
}

std::size_t ForeignService::ended() const
{
    std::istringstream lines(log());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.compare(0, 6, "ended ") == 0 ? 1 : 0;
    return count;
}

// Adds up finished connections only: "ended 120" and "ended 0" give 120, while an open connection
// adds nothing yet.
std::size_t ForeignService::bytesReceived() const
{
    std::istringstream lines(log());
    std::size_t bytes = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 6, "ended ") == 0)
            bytes += std::stoul(line.substr(6));
    return bytes;
}

// Returns true once at least count connections have ended, even if others are still open. The
// count is checked before the deadline, so a condition already met succeeds with a zero timeout.
bool ForeignService::waitForEnded(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ended() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Stricter than waitForEnded: besides count ends, no accepted connection may still be open.
bool ForeignService::waitUntilAllEnded(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The ends must be read before accepted(). A connection accepted between the two reads
        // then makes the numbers differ and the loop go on. The other way round, one accepted,
        // then a second accepted and the first ended, would compare 1 with 1 while the second is
        // open.
        const std::size_t ends = ended();
        if (ends >= count && ends == accepted())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testing
}  // namespace relaygate
