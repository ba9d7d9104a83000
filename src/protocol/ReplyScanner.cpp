#include "protocol/ReplyScanner.h"

#include <cstdint>
#include <cstring>

namespace relaygate {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// gSOAP reads at most six characters between '&' and ';'; a longer
// reference leaves its tail in the text.
const std::size_t kMaxReadableReference = 6;

bool isXmlCharacter(unsigned long code)
{
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char kCDataOpening[] = "[CDATA[";

// The offset of the first `a` or `b` in data[from, size), or `size`: eight
// bytes at a time, since most of a reply (a payload above all) is text.
std::size_t findEither(const char* data, std::size_t from, std::size_t size, char a, char b)
{
    const std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t highBits = 0x8080808080808080ull;
    const std::uint64_t repeatedA = ones * static_cast<unsigned char>(a);
    const std::uint64_t repeatedB = ones * static_cast<unsigned char>(b);
    std::size_t i = from;
    while (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        const std::uint64_t x = word ^ repeatedA;
        const std::uint64_t y = word ^ repeatedB;
        if ((((x - ones) & ~x) | ((y - ones) & ~y)) & highBits)
            break;
        i += 8;
    }
    while (i < size && data[i] != a && data[i] != b)
        ++i;
    return i;
}

}  // namespace

ReplyScanner::ReplyScanner(std::size_t maxNamespacesInScope) : m_maxInScope(maxNamespacesInScope)
{
    m_declaring.reserve(8);
    reset();
}

void ReplyScanner::reset()
{
    m_state = State::Text;
    m_afterReference = State::Text;
    m_quote = '\0';
    m_run = 0;
    m_bangComment = false;
    m_declarationDepth = 0;
    m_referenceLength = 0;
    m_nameLength = 0;
    m_previousWasSlash = false;
    m_tagDeclarations = 0;
    m_depth = 0;
    m_declaring.clear();
    m_inScope = 0;
    m_finding = Finding::None;
}

bool ReplyScanner::scan(const char* data, std::size_t size)
{
    std::size_t i = 0;
    while (i < size && m_finding == Finding::None) {
        // Most of a reply is text and attribute values: run over them.
        if (m_state == State::Text) {
            i = findEither(data, i, size, '<', '&');
            if (i == size)
                break;
        } else if (m_state == State::Value) {
            i = findEither(data, i, size, m_quote, '&');
            if (i == size)
                break;
        } else if (m_state == State::EndTag) {
            const void* close = std::memchr(data + i, '>', size - i);
            if (close == nullptr)
                break;
            i = static_cast<std::size_t>(static_cast<const char*>(close) - data);
        } else if (m_state == State::TagName) {
            while (i < size && !isBlank(data[i]) && data[i] != '/' && data[i] != '>')
                ++i;
            if (i == size)
                break;
        } else if (m_state == State::AttributeName && m_nameLength >= kDeclarationPrefix) {
            // Only the first characters of a name tell a declaration.
            while (i < size && data[i] != '=' && !isBlank(data[i]) && data[i] != '/' && data[i] != '>') {
                ++m_nameLength;
                ++i;
            }
            if (i == size)
                break;
        }
        step(data[i++]);
    }
    return m_finding == Finding::None;
}

bool ReplyScanner::endReference()
{
    m_reference[m_referenceLength] = '\0';
    const char* name = m_reference;
    if (std::strcmp(name, "lt") == 0 || std::strcmp(name, "gt") == 0 || std::strcmp(name, "amp") == 0 ||
        std::strcmp(name, "quot") == 0 || std::strcmp(name, "apos") == 0)
        return true;
    if (name[0] != '#')
        return false;   // no document type defines other names
    const bool hex = name[1] == 'x';
    const char* digits = name + (hex ? 2 : 1);
    if (*digits == '\0')
        return false;
    unsigned long code = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        const int digit = digitValue(*p, hex);
        if (digit < 0)
            return false;
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    return isXmlCharacter(code);
}

void ReplyScanner::endAttributeName()
{
    // "xmlns" alone or "xmlns:prefix" declares a namespace.
    if (m_nameLength >= 5 && std::memcmp(m_namePrefix, "xmlns", 5) == 0 &&
        (m_nameLength == 5 || m_namePrefix[5] == ':'))
        ++m_tagDeclarations;
    m_nameLength = 0;
}

bool ReplyScanner::endStartTag(bool selfClosing)
{
    if (m_tagDeclarations > 0) {
        if (m_inScope + m_tagDeclarations > m_maxInScope) {
            m_finding = Finding::TooManyNamespaces;
            return false;
        }
        if (!selfClosing) {
            m_declaring.push_back(Declaring{m_depth, m_tagDeclarations});
            m_inScope += m_tagDeclarations;
        }
    }
    m_tagDeclarations = 0;
    if (!selfClosing)
        ++m_depth;
    return true;
}

void ReplyScanner::endElement()
{
    if (m_depth > 0)
        --m_depth;
    while (!m_declaring.empty() && m_declaring.back().depth >= m_depth) {
        m_inScope -= m_declaring.back().declarations;
        m_declaring.pop_back();
    }
}

bool ReplyScanner::step(char c)
{
    switch (m_state) {
    case State::Text:
        if (c == '<')
            m_state = State::MarkupOpen;
        else if (c == '&') {
            m_afterReference = State::Text;
            m_referenceLength = 0;
            m_state = State::Reference;
        }
        return true;

    case State::Reference:
        if (c == ';') {
            m_state = m_afterReference;
            if (endReference())
                return true;
            m_finding = Finding::UndefinedReference;
            return false;
        }
        if (m_referenceLength == kMaxReadableReference || isBlank(c) || c == '<' || c == '&' || c == '"' ||
            c == '\'') {
            m_finding = Finding::UndefinedReference;
            return false;
        }
        m_reference[m_referenceLength++] = c;
        return true;

    case State::MarkupOpen:
        if (c == '/')
            m_state = State::EndTag;
        else if (c == '?')
            m_state = State::Instruction;
        else if (c == '!') {
            m_run = 0;
            m_bangComment = false;
            m_state = State::Bang;
        } else {
            m_tagDeclarations = 0;
            m_previousWasSlash = false;
            m_state = State::TagName;
        }
        return true;

    case State::Bang:
        // "<!--" opens a comment, "<![CDATA[" a CDATA section, anything
        // else a declaration.
        if (m_run == 0 && c == '-') {
            m_bangComment = true;
            m_run = 1;
            return true;
        }
        if (m_bangComment) {
            if (c == '-') {
                m_run = 0;
                m_state = State::Comment;
                return true;
            }
        } else if (c == kCDataOpening[m_run]) {
            if (++m_run == sizeof kCDataOpening - 1) {
                m_run = 0;
                m_state = State::CData;
            }
            return true;
        }
        m_declarationDepth = 0;
        m_state = State::Declaration;
        return step(c);

    case State::Comment:
        if (c == '-')
            ++m_run;
        else if (c == '>' && m_run >= 2) {
            m_run = 0;
            m_state = State::Text;
        } else
            m_run = 0;
        return true;

    case State::CData:
        if (c == ']')
            ++m_run;
        else if (c == '>' && m_run >= 2) {
            m_run = 0;
            m_state = State::Text;
        } else
            m_run = 0;
        return true;

    case State::Instruction:
        if (c == '>' && m_run == 1) {
            m_run = 0;
            m_state = State::Text;
        } else
            m_run = c == '?' ? 1 : 0;
        return true;

    case State::Declaration:
        if (c == '[')
            ++m_declarationDepth;
        else if (c == ']' && m_declarationDepth > 0)
            --m_declarationDepth;
        else if (c == '>' && m_declarationDepth == 0)
            m_state = State::Text;
        return true;

    case State::EndTag:
        if (c == '>') {
            endElement();
            m_state = State::Text;
        }
        return true;

    case State::TagName:
    case State::InTag:
        if (c == '>') {
            m_state = State::Text;
            return endStartTag(m_previousWasSlash);
        }
        m_previousWasSlash = c == '/';
        if (m_state == State::TagName) {
            if (isBlank(c) || c == '/')
                m_state = State::InTag;
        } else if (!isBlank(c) && c != '/') {
            m_nameLength = 0;
            m_state = State::AttributeName;
            return step(c);
        }
        return true;

    case State::AttributeName:
        if (c == '=') {
            endAttributeName();
            m_state = State::BeforeValue;
        } else if (isBlank(c)) {
            endAttributeName();
            m_state = State::AfterAttributeName;
        } else if (c == '>' || c == '/') {
            endAttributeName();
            m_state = State::InTag;
            return step(c);
        } else {
            if (m_nameLength < kDeclarationPrefix)
                m_namePrefix[m_nameLength] = c;
            ++m_nameLength;
        }
        return true;

    case State::AfterAttributeName:
        if (c == '=')
            m_state = State::BeforeValue;
        else if (!isBlank(c)) {
            m_state = State::InTag;
            return step(c);
        }
        return true;

    case State::BeforeValue:
        if (c == '"' || c == '\'') {
            m_quote = c;
            m_state = State::Value;
        } else if (!isBlank(c)) {
            // Unquoted values are refused by the strict reader itself.
            m_state = State::InTag;
            return step(c);
        }
        return true;

    case State::Value:
        if (c == m_quote) {
            m_previousWasSlash = false;
            m_state = State::InTag;
        } else if (c == '&') {
            m_afterReference = State::Value;
            m_referenceLength = 0;
            m_state = State::Reference;
        }
        return true;
    }
    return true;
}

}  // namespace relaygate
