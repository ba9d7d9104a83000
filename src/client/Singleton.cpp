#include <relaygate/Singleton.h>

#include <boost/thread/lock_guard.hpp>

#include "client/RelaygateBootstrap.h"
#include "receiver/RelaygateReceiver.h"

template <class T>
std::atomic<T*> Singleton<T>::m_instance(nullptr);

template <class T>
boost::mutex Singleton<T>::m_mutex;

template <class T>
T* Singleton<T>::instance()
{
    T* instance = m_instance.load(std::memory_order_acquire);
    if (instance != nullptr)
        return instance;
    boost::lock_guard<boost::mutex> lock(m_mutex);
    instance = m_instance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        // A constructor that throws leaves the pointer null; the next call
        // tries again.
        instance = new T;
        m_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

// On ELF the export comes from the extern declaration in the header, and
// GCC refuses the attribute a second time.
#if defined(_WIN32)
template class RELAYGATE_API Singleton<_RelaygateBootstrap>;
template class RELAYGATE_API Singleton<_RelaygateReceiver>;
#else
template class Singleton<_RelaygateBootstrap>;
template class Singleton<_RelaygateReceiver>;
#endif
