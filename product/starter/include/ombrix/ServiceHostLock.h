#ifndef OMBRIX_SERVICE_HOST_LOCK_H
#define OMBRIX_SERVICE_HOST_LOCK_H

#include <string>

#include <ombrix/StarterExport.h>

// The service host's side of the starter's contract: while it serves, the
// host of a domain holds an exclusive flock on <runtime dir>/<stem>.lock,
// and the lock file holds its process id.
class OMBRIX_STARTER_API ServiceHostLock {
public:
    explicit ServiceHostLock(const std::string& domain);
    ~ServiceHostLock();   // releases the lock if held

    ServiceHostLock(const ServiceHostLock&) = delete;
    ServiceHostLock& operator=(const ServiceHostLock&) = delete;

    // Does not wait for another host: false and a reason when another
    // process holds the lock or the file cannot be made.  A starter's probe,
    // which holds the lock shared for an instant, is waited out (a fraction
    // of a second at most) rather than taken for a host.
    bool acquire(std::string& error);
    void release();

    std::string path() const;

private:
    std::string m_domain;
    int m_fd;
};

#endif
