/*
 * Answers DomainScope with the registry's current store and any other scope with a null pointer.
 */
#include <ombrix/ConfigurationManager.h>

#include "DefaultInstance.h"

ConfigurationManager* ConfigurationManager::getDefaultInstance(const Scope& scope)
{
    if (scope != DomainScope)
        return nullptr;
    return ombrix::detail::currentDefaultInstance();
}

ConfigurationManager::~ConfigurationManager() = default;
