/*
 * Guards two strings one call at a time, so a reader may see a new endpoint beside an old token.
 */
#include "client/RelaygateContext.h"

#include <utility>

#include <boost/thread/lock_guard.hpp>

RelaygateContext::RelaygateContext() {}

std::string RelaygateContext::getToken() const
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // The copy is made before the lock is released, so a later setToken cannot disturb it.
    return m_token;
}

std::string RelaygateContext::getEndpoint() const
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_endpoint;
}

void RelaygateContext::setToken(std::string token)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_token = std::move(token);
}

void RelaygateContext::setEndpoint(std::string endpoint)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_endpoint = std::move(endpoint);
}
