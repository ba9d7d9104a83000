#ifndef RELAYGATE_TOOL_READY_FILE_H
#define RELAYGATE_TOOL_READY_FILE_H

#include <string>

namespace relaygate {
namespace tool {

// Writes `content` to `path` once a command's subscriptions are in place,
// so that a script can wait for the file instead of guessing.  The file is
// written beside its final name and renamed, so that whoever sees it sees
// it whole.  CommandFailure when it cannot be written.
void writeReadyFile(const std::string& path, const std::string& content);

}  // namespace tool
}  // namespace relaygate

#endif
