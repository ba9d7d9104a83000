// relaygate-example-stop-host DOMAIN
//
// Stops the domain's service host through the product's starter library, as
// an administrator would at the end of a session.  Exits 0 when no host runs
// afterwards.

#include <iostream>
#include <string>

#include <ombrix/OmbrixStarter.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DOMAIN" << std::endl;
        return 2;
    }
    OmbrixStarter starter(argv[1]);
    if (!starter.pluginsLoaded()) {
        std::cout << "no service host runs for " << argv[1] << std::endl;
        return 0;
    }
    if (!starter.stop(10)) {
        std::cerr << "the service host of " << argv[1] << " did not stop" << std::endl;
        return 1;
    }
    std::cout << "stopped the service host of " << argv[1] << std::endl;
    return 0;
}
