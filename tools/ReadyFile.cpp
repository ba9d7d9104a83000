/*
 * Writes a small marker file under a temporary name and renames it into place, removing the
 * temporary file when either step fails.
 */
#include "ReadyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "PayloadOptions.h"
#include "TextEscape.h"

namespace relaygate {
namespace tool {

void writeReadyFile(const std::string& path, const std::string& content)
{
    // The process id keeps two processes that write the same path apart.
    const std::string partial = path + ".partial." + std::to_string(::getpid());
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << content;
        // Closing flushes, so a full disk shows in the check below.
        file.close();
        if (!file) {
            // Saved first, since remove may change errno.
            const int error = errno;
            std::remove(partial.c_str());
            throw CommandFailure("cannot write the ready file " + escapeControls(path) + ": " + std::strerror(error));
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(partial.c_str());
        throw CommandFailure("cannot write the ready file " + escapeControls(path) + ": " + std::strerror(error));
    }
}

}  // namespace tool
}  // namespace relaygate
