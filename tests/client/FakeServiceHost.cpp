// A service host as the starter sees it: takes the domain's lock, holds it
// until SIGTERM, serves nothing.  Tests start it through the starter to play
// a restarted host whose dispatcher service is the test's fake one.

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <ombrix/ServiceHostLock.h>

int main(int argc, char** argv)
{
    std::string domain;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--domain") == 0)
            domain = argv[i + 1];

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    ServiceHostLock lock(domain);
    std::string error;
    if (!lock.acquire(error)) {
        std::cerr << "fake service host: " << error << "\n";
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
