/*
 * Turns a topic of arbitrary bytes into one subject token and back, and checks the prefix put
 * before it. Short topics are escaped byte by byte and can be recovered; long ones become a
 * fixed-size hash and cannot. The decoder accepts just the spelling the encoder would choose, so
 * two different escaped tokens never yield the same topic. Both directions share one test for
 * literal bytes, and changing it changes the subjects on which sites meet.
 */
#include "SubjectCodec.h"

#include <cctype>
#include <cstdint>

namespace relaygate {
namespace federation {

namespace {

constexpr char kEscape = '~';
constexpr std::size_t kMaxPrefixBytes = 256;
constexpr std::size_t kHashDigits = 16;
const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

bool standsForItself(unsigned char c)
{
    // Explicit ranges keep the answer independent of the locale, which std::isalnum would follow.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int upperHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 64-bit FNV-1a; the product wraps modulo 2^64 as the algorithm intends. Sites must compute the
// same value for a topic to share its subject.
std::uint64_t fnv1a64(const std::string& text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::string topicToken(const std::string& topic)
{
    if (topic.empty())
        return std::string(1, kEscape);
    std::string token;
    token.reserve(topic.size());
    for (unsigned char c : topic) {
        if (standsForItself(c)) {
            token.push_back(static_cast<char>(c));
        } else {
            // The high half of the byte comes first: "a.b" becomes "a~2Eb".
            token.push_back(kEscape);
            token.push_back(kUpperHex[c >> 4]);
            token.push_back(kUpperHex[c & 0x0f]);
        }
        // Once over the limit the token is discarded anyway, so a huge topic costs no more than
        // about 1 KB of escaping. A token of exactly 1024 bytes is still kept.
        if (token.size() > kMaxEscapedTokenBytes)
            break;
    }
    if (token.size() <= kMaxEscapedTokenBytes)
        return token;
    // The hash covers the whole topic, not the part escaped so far, or long topics with a common
    // beginning would all collide.
    std::uint64_t hash = fnv1a64(topic);
    std::string hashed(2, kEscape);
    for (int shift = 60; shift >= 0; shift -= 4)
        hashed.push_back(kLowerHex[(hash >> shift) & 0x0f]);
    return hashed;
}

TokenKind decodeTopicToken(const std::string& token, std::string& topic)
{
    if (token.size() == 1 && token[0] == kEscape) {
        topic.clear();
        return TokenKind::Escaped;
    }
    // Tested before the escape loop, which would take the second "~" for a bad hex digit. A hashed
    // token leaves `topic` untouched, as the topic can't be derived from it.
    if (token.size() >= 2 && token[0] == kEscape && token[1] == kEscape) {
        if (token.size() != 2 + kHashDigits)
            return TokenKind::Malformed;
        for (std::size_t i = 2; i < token.size(); ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(token[i])) || std::isupper(static_cast<unsigned char>(token[i])))
                return TokenKind::Malformed;
        }
        return TokenKind::Hashed;
    }
    if (token.empty() || token.size() > kMaxEscapedTokenBytes)
        return TokenKind::Malformed;
    std::string decoded;
    decoded.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(token[i]);
        if (standsForItself(c)) {
            decoded.push_back(static_cast<char>(c));
            continue;
        }
        // Both digits must lie inside the token: "~2" at the end is refused here, before the reads
        // below.
        if (c != kEscape || i + 2 >= token.size())
            return TokenKind::Malformed;
        int high = upperHexValue(token[i + 1]);
        int low = upperHexValue(token[i + 2]);
        if (high < 0 || low < 0)
            return TokenKind::Malformed;
        // "~41" gives 4 * 16 + 1 = 65, the letter A, which has a literal spelling and is therefore
        // refused.
        unsigned char byte = static_cast<unsigned char>(high * 16 + low);
        if (standsForItself(byte))   // written literally by topicToken()
            return TokenKind::Malformed;
        decoded.push_back(static_cast<char>(byte));
        i += 2;
    }
    // Assigned only after the whole token has passed, so a malformed one leaves the caller's topic
    // as it was.
    topic = std::move(decoded);
    return TokenKind::Escaped;
}

std::string subjectFor(const std::string& prefix, const std::string& topic)
{
    return prefix + "." + topicToken(topic);
}

std::string numbersSubject(const std::string& prefix)
{
    return prefix + ".~~numbers";
}

bool isValidSubjectPrefix(const std::string& prefix)
{
    if (prefix.empty() || prefix.size() > kMaxPrefixBytes)
        return false;
    std::size_t tokenStart = 0;
    // Runs one step past the last byte so that the final token is checked like the others: in "a."
    // the end is reached with a token of length 0, which is refused.
    for (std::size_t i = 0; i <= prefix.size(); ++i) {
        if (i == prefix.size() || prefix[i] == '.') {
            std::size_t length = i - tokenStart;
            if (length == 0)
                return false;
            if (length == 1 && (prefix[tokenStart] == '*' || prefix[tokenStart] == '>'))
                return false;
            tokenStart = i + 1;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(prefix[i]);
        if (c <= 0x20 || c >= 0x7f || c == '*' || c == '>')
            return false;
    }
    return true;
}

}  // namespace federation
}  // namespace relaygate
