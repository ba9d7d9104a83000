#ifndef RELAYGATED_FEDERATION_SUBJECT_CODEC_H
#define RELAYGATED_FEDERATION_SUBJECT_CODEC_H

#include <string>

namespace relaygate {
namespace federation {

// Topics are arbitrary bytes; a NATS subject token may hold neither a dot,
// white space nor a wildcard, and a subject must stay well under the
// server's control-line limit.  A topic therefore travels as one token:
//   - letters, digits, '-' and '_' stand for themselves;
//   - every other byte is "~" and two upper-case hex digits;
//   - the empty topic is "~" alone;
//   - a topic whose escaped form would be longer than kMaxEscapedTokenBytes
//     is "~~" and 16 hex digits of a hash of it.  Two long topics that share
//     a hash only share traffic: receivers route by the topic inside the
//     message and check that it maps to the subject it came on.
// Escaped tokens decode back to the topic; the encoding is one-to-one.
constexpr std::size_t kMaxEscapedTokenBytes = 1024;

std::string topicToken(const std::string& topic);

enum class TokenKind { Escaped, Hashed, Malformed };

// The topic of an escaped token.  Hashed tokens and anything that
// topicToken() would not have written are not decoded.
TokenKind decodeTopicToken(const std::string& token, std::string& topic);

// "<prefix>.<token>".
std::string subjectFor(const std::string& prefix, const std::string& topic);

// "<prefix>.~~numbers": the subject of the sites' word on the numbers they
// gave (see SequenceAnnouncement.h).  topicToken() writes "~~" only before
// 16 hex digits, so no topic travels on it.
std::string numbersSubject(const std::string& prefix);

// Whether `prefix` can lead a subject: dot-separated tokens of printable
// ASCII, none empty, none a wildcard, no white space, at most 256 bytes.
bool isValidSubjectPrefix(const std::string& prefix);

}  // namespace federation
}  // namespace relaygate

#endif
