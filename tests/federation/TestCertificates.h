/*
 * Creates the key and certificate files that a TLS test hands to its server and clients, by
 * running the openssl tool in a given directory. The constructor does all the work in a fixed
 * order: extension files, then the CA, then one request and one signature per name. Afterwards
 * path() turns a name such as "client.pem" into the file's full path. A failed run throws, so an
 * object that exists has its files.
 */
#ifndef RELAYGATE_TESTS_FEDERATION_TEST_CERTIFICATES_H
#define RELAYGATE_TESTS_FEDERATION_TEST_CERTIFICATES_H

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace relaygate {
namespace testing {

// A throw-away CA, and a server and a client certificate signed by it,
// made with the openssl tool.
class TestCertificates {
public:
    explicit TestCertificates(const std::string& directory) : m_dir(directory)
    {
        std::ofstream(m_dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        std::ofstream(m_dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=relaygate test CA"});
        for (const char* name : {"server", "client"}) {
            const std::string n = name;
            run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path(n + ".key"), "-out", path(n + ".csr"), "-subj", "/CN=" + (n == "server" ? std::string("127.0.0.1") : n)});
            run({"x509", "-req", "-in", path(n + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-out", path(n + ".pem"), "-days", "2", "-extfile", path(n + ".ext")});
        }
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    // Takes its arguments by value because it puts the tool's path in front of them.
    void run(std::vector<std::string> args)
    {
        args.insert(args.begin(), OPENSSL_PATH);
        ChildProcess::Options options;
        options.outputFile = m_dir + "/openssl.log";
        ChildProcess openssl(args, options);
        if (openssl.finish(std::chrono::seconds(60)) != 0)
            throw std::runtime_error("openssl failed: see " + options.outputFile);
    }

    std::string m_dir;
};

}  // namespace testing
}  // namespace relaygate

#endif
