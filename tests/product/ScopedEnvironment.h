/*
 * Keeps a map from each changed variable to its earlier state, filled by set and unset before they
 * act and played back by the destructor.
 */
#ifndef RELAYGATE_TESTS_PRODUCT_SCOPED_ENVIRONMENT_H
#define RELAYGATE_TESTS_PRODUCT_SCOPED_ENVIRONMENT_H

#include <cstdlib>
#include <map>
#include <string>

// Sets or unsets environment variables for one test and puts the old values
// back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    ~ScopedEnvironment()
    {
        for (const auto& saved : m_saved) {
            if (saved.second.first)
                ::setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
            else
                ::unsetenv(saved.first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    void unset(const std::string& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name)
    {
        // Only the first change of a name is recorded. After two calls of set on one name, the
        // stored value is still the one from before the object touched it.
        if (m_saved.count(name) != 0)
            return;
        const char* value = std::getenv(name.c_str());
        m_saved[name] = std::make_pair(value != nullptr, value != nullptr ? std::string(value) : std::string());
    }

    // The flag is false for a variable that did not exist, so that it is removed again and not
    // left behind as an empty one.
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

#endif
