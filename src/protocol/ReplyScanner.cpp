/*
 * Runs a character state machine over an XML reply body and stops at the first finding: a refused
 * reference or too many namespace declarations in scope. scan jumps over stretches that cannot
 * change the state and hands the remaining characters to step, which switches state and calls the
 * end... helpers when a reference, attribute name, start tag or end tag is complete. All progress
 * lives in members, so a body may be cut anywhere, even inside a reference, provided its pieces
 * come in order and reset runs before the next body.
 */
#include "protocol/ReplyScanner.h"

#include <algorithm>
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
    // The gaps leave out the control characters other than tab, line feed and carriage return, the
    // surrogates D800 to DFFF, and FFFE and FFFF. Zero is refused too, so "&#0;" is a finding.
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

// Where one character next occurs in the data of one scan, found with
// memchr (which goes many bytes at a time) and kept until the scan passes
// it: each byte is looked at once per character, however often the scan
// asks, and most of a reply (a payload above all) is text.
class NextOccurrence {
public:
    // Keeps a pointer into the caller's data, so it is good for one scan call only; offsets are
    // relative to that piece.
    NextOccurrence(const char* data, std::size_t size, char c) : m_data(data), m_size(size), m_c(c) {}

    // The offset of the first occurrence in data[from, size), or size.
    std::size_t from(std::size_t from)
    {
        // Valid only while callers ask with growing offsets. In "ab<c<", asking for '<' from 0
        // finds 2, asking from 1 reuses it, and asking from 3 searches again and finds 4. A miss
        // is kept as size, so it is not searched for twice.
        if (!m_known || m_at < from) {
            const void* found = std::memchr(m_data + from, m_c, m_size - from);
            m_at = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - m_data) : m_size;
            m_known = true;
        }
        return m_at;
    }

private:
    const char* const m_data;
    const std::size_t m_size;
    const char m_c;
    bool m_known = false;
    std::size_t m_at = 0;
};

}  // namespace

ReplyScanner::ReplyScanner(std::size_t maxNamespacesInScope) : m_maxInScope(maxNamespacesInScope)
{
    m_declaring.reserve(8);
    // Sets every changing member except the two character buffers, whose contents count only up to
    // their lengths.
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
    // clear keeps the vector's capacity, so later replies reuse the storage.
    m_declaring.clear();
    m_inScope = 0;
    m_finding = Finding::None;
}

bool ReplyScanner::scan(const char* data, std::size_t size)
{
    NextOccurrence nextOpen(data, size, '<');
    NextOccurrence nextReference(data, size, '&');
    NextOccurrence nextDoubleQuote(data, size, '"');
    NextOccurrence nextSingleQuote(data, size, '\'');
    NextOccurrence nextClose(data, size, '>');
    std::size_t i = 0;
    // A finding ends the loop, and a later call with a finding still set returns false without
    // reading a byte.
    while (i < size && m_finding == Finding::None) {
        // Most of a reply is text and attribute values: run over them.
        if (m_state == State::Text) {
            i = std::min(nextOpen.from(i), nextReference.from(i));
            if (i == size)
                break;
        } else if (m_state == State::Value) {
            // Only the quote that opened the value can end it, so in "it's" the apostrophe is
            // plain text, as is a '>' in either kind of value.
            NextOccurrence& nextQuote = m_quote == '"' ? nextDoubleQuote : nextSingleQuote;
            i = std::min(nextQuote.from(i), nextReference.from(i));
            if (i == size)
                break;
        } else if (m_state == State::EndTag) {
            i = nextClose.from(i);
            if (i == size)
                break;
        } else if (m_state == State::TagName) {
            while (i < size && !isBlank(data[i]) && data[i] != '/' && data[i] != '>')
                ++i;
            if (i == size)
                break;
        } else if (m_state == State::AttributeName && m_nameLength >= kDeclarationPrefix) {
            // Only the first characters of a name tell a declaration.
            while (i < size && data[i] != '=' && !isBlank(data[i]) && data[i] != '/' && data[i] != '>') {
                // The length must keep growing although the characters are not stored:
                // endAttributeName tells "xmlns" alone by a length of exactly 5.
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
    // The step for Reference stores at most six characters, so the terminator fits in the buffer.
    m_reference[m_referenceLength] = '\0';
    const char* name = m_reference;
    if (std::strcmp(name, "lt") == 0 || std::strcmp(name, "gt") == 0 || std::strcmp(name, "amp") == 0 ||
        std::strcmp(name, "quot") == 0 || std::strcmp(name, "apos") == 0)
        return true;
    if (name[0] != '#')
        return false;   // no document type defines other names
    // Only a lower-case 'x' marks hexadecimal; in "#X41" the 'X' is taken as a decimal digit and
    // refused.
    const bool hex = name[1] == 'x';
    const char* digits = name + (hex ? 2 : 1);
    if (*digits == '\0')
        return false;
    unsigned long code = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        const int digit = digitValue(*p, hex);
        if (digit < 0)
            return false;
        // "#x41" gives 4, then 4 * 16 + 1 = 65. With at most five decimal or four hexadecimal
        // digits, code stays at or below 99999 and cannot overflow.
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
        // The limit itself is allowed: with a limit of 64 and 62 in scope, a tag declaring 2
        // passes and one declaring 3 does not. A self-closing tag is checked as well, since its
        // declarations hold for the tag itself, but it adds nothing to the scope.
        if (m_inScope + m_tagDeclarations > m_maxInScope) {
            m_finding = Finding::TooManyNamespaces;
            return false;
        }
        if (!selfClosing) {
            // Records the depth before it is raised for the content, which is the value endElement
            // comes back to at the matching end tag.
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
    // A surplus end tag leaves the depth at 0 instead of wrapping round.
    if (m_depth > 0)
        --m_depth;
    // If the root declares 2 at depth 0 and its child 1 at depth 1, the child's end tag brings the
    // depth from 2 to 1, drops the child's entry and takes m_inScope from 3 to 2; the root's entry
    // stays.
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
        // Tested before the length, so a reference of exactly six characters passes: "&#65536;" is
        // accepted, while "&#x1F600;" is refused at its seventh character.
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
            // m_run is both the count matched and the next index. sizeof includes the terminating
            // zero, hence the minus one: the seventh match enters the section.
            if (++m_run == sizeof kCDataOpening - 1) {
                m_run = 0;
                m_state = State::CData;
            }
            return true;
        }
        m_declarationDepth = 0;
        m_state = State::Declaration;
        // The character that broke the match is stepped again as part of the declaration, since it
        // may be the '>' that ends it.
        return step(c);

    case State::Comment:
        // Counts the dashes in a row, so "--->" also ends the comment, while a single dash before
        // '>' does not.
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
        // A '>' inside brackets belongs to the internal subset: in "<!DOCTYPE r [<!ELEMENT r
        // ANY>]>" only the last one ends the declaration.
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
        // Remembers only the character just before, so a blank between '/' and '>' makes the tag
        // an ordinary start tag.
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
            // The name is counted here, once; the '=' that may follow the blanks does not count it
            // again.
            endAttributeName();
            m_state = State::AfterAttributeName;
        } else if (c == '>' || c == '/') {
            endAttributeName();
            m_state = State::InTag;
            // Stepped again in InTag, which alone notes the slash and ends the tag.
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
            // Brings the scan back into the value after ';', with m_quote still holding the quote
            // that must close it.
            m_afterReference = State::Value;
            m_referenceLength = 0;
            m_state = State::Reference;
        }
        return true;
    }
    return true;
}

}  // namespace relaygate
