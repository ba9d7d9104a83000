#ifndef OMBRIX_DEFAULT_CONFIGURATION_MANAGER_H
#define OMBRIX_DEFAULT_CONFIGURATION_MANAGER_H

#include <string>

#include <sys/types.h>

#include <ombrix/ConfigExport.h>
#include <ombrix/ConfigurationManager.h>
#include <ombrix/IKeyStorage.h>

// The store of one domain: the INI file <config dir>/<domain>.ini, the empty
// domain using default.ini.  Config dir: $RELAYGATE_CONFIG_DIR, else
// $XDG_CONFIG_HOME/relaygate (when absolute), else ~/.config/relaygate ($HOME,
// else the account's home folder).  The folder and the file's path are worked
// out from the environment at every call.
//
// Values are read with Boost.PropertyTree's INI reader: blanks around the key
// and around the value are dropped ("Port = 1 " gives "1"), everything
// between is kept as it is, quotes included.  Lines starting with ';' or '#'
// are comments.  A file that the reader refuses (a line without '=', a
// repeated key or section) makes every lookup fail with Unreadable.
//
// Another user could plant values in a store he can write (the program that
// is started as the service host, for one), so a store is trusted only when
// both the config dir and the file belong to the user (or to root) and
// neither is writable by group or others; otherwise every lookup fails with
// Untrusted.
class OMBRIX_CONFIG_API DefaultConfigurationManager : public ConfigurationManager {
public:
    // Makes the domain's store the default instance of DomainScope, and
    // creates the directory (0700) and a file with the defaults
    // (ListeningPort=defaultPort(domain)) when the file is absent; an
    // existing file is never overwritten.  Created when this call made the
    // file (a mistyped domain shows as a new one), Ok when it was there.  A
    // domain that is not a plain name is refused with InvalidDomain; its
    // store still becomes the default one, so that later lookups fail rather
    // than read another domain's file.  A config dir that is not trusted
    // gives Untrusted, and nothing is written into it.
    static IKeyStorage::Error createDefaultInstance(const std::string& domain);

    // The port a new store of this user (the effective uid) is created
    // with, so that the users of one machine, each with the default domain,
    // never meet on one port and two named domains rarely do:
    //   default (or empty) domain: 20000 + uid % 10000
    //   any other name:            30000 + (32-bit FNV-1a of "<uid>/<name>") % 2000
    // Both ranges stay below the kernel's usual ephemeral ports (32768 on).
    // A store that names its port keeps it (16996 in older stores).
    static unsigned int defaultPort(const std::string& domain);
    static unsigned int defaultPort(const std::string& domain, uid_t uid);

    // A store for the domain, without touching the default instance.
    explicit DefaultConfigurationManager(const std::string& domain);
    ~DefaultConfigurationManager() override;

    int getValue(const std::string& key, std::string& value) override;

    // The same lookup; on failure `reason` says in a short English sentence
    // what is wrong (naming the path, and the line for a file the reader
    // refuses).
    int getValue(const std::string& key, std::string& value, std::string& reason);

    // The path of the domain's file; empty for a domain that is not a plain
    // name.
    std::string storePath() const;

    static std::string configDirectory();
    // $HOME, else the account's home folder; empty when neither is known.
    static std::string homeDirectory();
    static bool isPlainDomainName(const std::string& domain);

private:
    std::string m_domain;
};

#endif
