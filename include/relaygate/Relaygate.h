#ifndef RELAYGATE_RELAYGATE_H
#define RELAYGATE_RELAYGATE_H

#include <string>

#include <relaygate/Export.h>
#include <relaygate/Version.h>

// The domain this process works for.  Call init before the first use of
// MessageDispatcher; the identifier is handed to the configuration store and
// to the service-host starter.
//
// One domain per process: the library opens the domain's configuration
// store once, at its first use, and keeps it, so a later init with another
// domain reaches only the starter.  Call init once, before any other thread
// uses the library.
//
// At exit the library stops calling sinks, ends its session and stops the
// receiver thread by itself; shutdown() does the same earlier, when the
// process is done with messaging but goes on.
class RELAYGATE_API Relaygate {
public:
    Relaygate();
    virtual ~Relaygate();

    // False for an empty identifier, which leaves the current one in place.
    // Sends nothing and never blocks.
    static bool init(const std::string& domainId);

    // A copy of the current identifier; empty before the first init.
    static std::string getDomainId();

    // Removes every sink, ends the session (EndSession), stops the receiver
    // thread and frees the connection.  Once it returns no sink is called
    // again.  It may be called any number of times, and the library works
    // again afterwards: the next operation sets up a new session.  It blocks
    // no longer than the configured call limits, except while a recovery
    // that the receiver runs waits for a service host to start (up to a
    // minute).  From inside onMessage it returns at once and does nothing.
    //
    // A process that exits without calling it is covered too: at exit the
    // library stops calling sinks and ends its session within a short
    // bound, and operations made after that fail with 10.
    static void shutdown();

    // Why the last failed postMessage, registerSubscriber or
    // removeSubscriber of the calling thread failed, as a short English
    // text, e.g. "cannot start the service host: relaygated: cannot listen
    // on 127.0.0.1:16996: the port is in use".  Empty when the last such
    // call on this thread succeeded or none was made.  It never holds a
    // token or another secret.
    static std::string lastError();

    // The version of the library the process runs with, "0.1.0"; compare
    // it with RELAYGATE_VERSION_STRING, the version compiled against.
    static const char* version();
};

#endif
