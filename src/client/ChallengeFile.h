#ifndef RELAYGATE_CLIENT_CHALLENGE_FILE_H
#define RELAYGATE_CLIENT_CHALLENGE_FILE_H

#include <cstddef>
#include <string>

namespace relaygate {

// Longest answer read from a challenge file.
const std::size_t kMaxChallengeAnswer = 4096;

// The first whitespace-delimited word of the challenge file at `path`, at
// most kMaxChallengeAnswer bytes of it.  Whoever listens on the service's
// port names the path, so the file is read only when, after resolving every
// link and "..", it lies inside `challengeDir` and is a regular file owned
// by this process's user; anything else gives the empty answer.  Never
// blocks on a FIFO or a device.
std::string readChallengeAnswer(const std::string& path, const std::string& challengeDir);

}  // namespace relaygate

#endif
