#ifndef RELAYGATE_SINGLETON_H
#define RELAYGATE_SINGLETON_H

#include <atomic>

#include <boost/thread/mutex.hpp>

#include <relaygate/Export.h>

// A process-wide instance of T, created on first use and never destroyed.
// The library instantiates it for its own records only.
template <class T>
class Singleton {
public:
    Singleton() {}
    ~Singleton() {}

    static T* instance();

private:
    static std::atomic<T*> m_instance;
    static boost::mutex m_mutex;
};

class _RelaygateBootstrap;
class _RelaygateReceiver;

extern template class RELAYGATE_API Singleton<_RelaygateBootstrap>;
extern template class RELAYGATE_API Singleton<_RelaygateReceiver>;

#endif
