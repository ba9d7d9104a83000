#ifndef OMBRIX_IKEY_STORAGE_H
#define OMBRIX_IKEY_STORAGE_H

#include <ombrix/ConfigExport.h>

// Results of the configuration store.
class OMBRIX_CONFIG_API IKeyStorage {
public:
    enum Error {
        Ok = 0,
        InvalidDomain = 1,   // not a plain name: letters, digits, '.', '_', '-', no leading '.'
        InvalidKey = 2,      // not "Section/Name"
        NotFound = 3,        // no such file, section or key
        Unreadable = 4,      // the file cannot be read or parsed
        Unwritable = 5,      // the directory or file cannot be created
        Created = 6,         // createDefaultInstance: the store did not exist and has been made
        Untrusted = 7        // the config dir or the file belongs to another user or others may write it
    };

    virtual ~IKeyStorage();
};

#endif
