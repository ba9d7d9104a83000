/*
 * Reads a narrow, strictly checked subset of SOAP requests straight from the HTTP bytes into a
 * reusable ContractRequest. After the HTTP head is split off, a Scanner walks once through
 * Envelope, Body, operation and Request, and a reader for the operation's record takes its
 * children. The Scanner keeps the position, the namespace bindings in scope and the SOAP versions
 * seen, so its calls must follow document order. What falls outside the subset makes the read
 * return false, which leaves the request to gSOAP and does not mean that it is invalid. The
 * operation is set only once the whole input has been accepted.
 */
#include "codec/EnvelopeReader.h"

#include <cstring>
#include <vector>

#include "ContractNamespaces.h"
#include "codec/RequestHead.h"
#include "codec/Utf8Check.h"

namespace relaygate {
namespace service {

namespace {

constexpr std::string_view kSoap11Envelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoap12Envelope = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kServiceNs = RELAYGATE_SERVICE_NAMESPACE;
constexpr std::string_view kTypesNs = RELAYGATE_TYPES_NAMESPACE;
// Payloads nested deeper are refused by the payload check anyway; gSOAP
// decides about them.
constexpr std::size_t kMaxPayloadDepth = 200;
// gSOAP keeps tag and attribute names, and the payload's first attribute
// values, in buffers of its own; longer ones it cuts, so they are its to
// read.  The contract's own are far shorter.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxValueBytes = 1024;

// Looser than XML's own rule: a digit, '-' or '.' may come first, and bytes from 0x80 up all
// count, which keeps multi-byte characters inside a name. The colon counts too, so callers split
// off the prefix themselves.
bool isNameChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || c >= 0x80;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Well-formed UTF-8 without control characters other than tab and line
// feed: what gSOAP passes through unchanged.
bool isPlainText(std::string_view text)
{
    for (char c : text) {
        // Where plain char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character without the cast.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f)
            return false;
    }
    return isWellFormedUtf8(text);
}

// Every '&' starts one of XML's five named references.
bool namedReferencesOnly(std::string_view markup)
{
    static const std::string_view names[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
    // An '&' at the very end is fine here: `at + 1` then equals the size, which compare accepts as
    // a position and answers with a mismatch.
    for (std::size_t at = markup.find('&'); at != std::string_view::npos; at = markup.find('&', at + 1)) {
        bool known = false;
        for (std::string_view name : names)
            known = known || markup.compare(at + 1, name.size(), name) == 0;
        if (!known)
            return false;
    }
    return true;
}

char lower(char c)
{
    // Folds ASCII letters only and does not depend on the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithFolded(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

bool sameFolded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && startsWithFolded(a, b);
}

// A namespace URI gSOAP matches to a row of its table only when it is that
// row's very URI.  gSOAP matches URIs without regard to case and the W3C
// rows by pattern, and a URI it matches otherwise (another year's schema,
// another spelling) changes what it writes back; those are its to read.
bool isPlainUri(std::string_view uri, unsigned& envelopeVersions)
{
    if (uri.empty() || uri.size() > kMaxValueBytes || uri.find_first_of("&<> \t\n\r") != std::string_view::npos || !isPlainText(uri))
        return false;
    // The bits are only ever added, by envelope and encoding URIs alike, so that finish can tell
    // whether a document mixed the two SOAP versions.
    if (uri == kSoap11Envelope || uri == "http://schemas.xmlsoap.org/soap/encoding/") {
        envelopeVersions |= 1;
        return true;
    }
    if (uri == kSoap12Envelope || uri == "http://www.w3.org/2003/05/soap-encoding") {
        envelopeVersions |= 2;
        return true;
    }
    if (uri == "http://www.w3.org/2001/XMLSchema-instance" || uri == "http://www.w3.org/2001/XMLSchema" ||
        uri == kServiceNs || uri == kTypesNs)
        return true;
    // A URI unrelated to the table is accepted. One that merely resembles a row, by its host or by
    // differing in case from a contract namespace, is refused.
    return !startsWithFolded(uri, "http://www.w3.org/") && !startsWithFolded(uri, "http://schemas.xmlsoap.org/") &&
           !sameFolded(uri, kServiceNs) && !sameFolded(uri, kTypesNs);
}

// A forward-only cursor over the XML. The names and URIs it hands out are views into the input, so
// the request's bytes must outlive the Scanner and its tags. After a method has returned false,
// the position and the bindings may be half changed; the only sound step is to give up the whole
// request.
class Scanner {
public:
    explicit Scanner(std::string_view xml) : m_xml(xml) {}

    struct Tag {
        std::string_view name;   // as written, prefix included
        std::string_view uri;
        std::string_view local;
        bool empty = false;      // "<x/>"
        std::size_t scope = 0;   // namespace declarations before this element's
    };

    void skipSpace()
    {
        while (m_at < m_xml.size() && isSpace(m_xml[m_at]))
            ++m_at;
    }

    bool atEnd() const { return m_at >= m_xml.size(); }

    // The declaration must match one of these spellings byte for byte; having none is fine too.
    // White space is not skipped first, so a declaration behind a blank is not recognised here and
    // startTag then fails on its '?'.
    bool skipDeclaration()
    {
        static const std::string_view forms[] = {
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
            "<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='UTF-8'?>", "<?xml version='1.0'?>"};
        if (m_xml.compare(m_at, 5, "<?xml") != 0)
            return true;
        for (std::string_view form : forms) {
            if (m_xml.compare(m_at, form.size(), form) == 0) {
                m_at += form.size();
                return true;
            }
        }
        return false;
    }

    // A start tag of the contract's own elements: namespace declarations
    // are its only attributes.
    bool startTag(Tag& tag)
    {
        skipSpace();
        if (m_at + 1 >= m_xml.size() || m_xml[m_at] != '<' || !isNameChar(static_cast<unsigned char>(m_xml[m_at + 1])))
            return false;
        ++m_at;
        tag.name = name();
        // Remembers how many bindings existed before this element. Cutting the stack back to that
        // size drops this element's declarations and keeps those of the elements around it.
        tag.scope = m_scope.size();
        for (;;) {
            // Lets the check below tell whether skipSpace moved, since `a="1"b="2"` has no space
            // between its attributes.
            const std::size_t before = m_at;
            skipSpace();
            if (m_at >= m_xml.size())
                return false;
            if (m_xml[m_at] == '>') {
                ++m_at;
                tag.empty = false;
                break;
            }
            if (m_xml.compare(m_at, 2, "/>") == 0) {
                m_at += 2;
                tag.empty = true;
                break;
            }
            if (before == m_at)
                return false;   // attributes need white space before them
            std::string_view attribute = name();
            std::string_view prefix;
            // The default namespace is kept under the empty prefix, which is also what an element
            // name without a colon is looked up by.
            if (attribute == "xmlns")
                prefix = std::string_view();
            else if (attribute.compare(0, 6, "xmlns:") == 0 && attribute.size() > 6)
                prefix = attribute.substr(6);
            else
                return false;
            if (prefix.find(':') != std::string_view::npos)
                return false;
            skipSpace();
            if (m_at >= m_xml.size() || m_xml[m_at] != '=')
                return false;
            ++m_at;
            skipSpace();
            if (m_at >= m_xml.size() || (m_xml[m_at] != '"' && m_xml[m_at] != '\''))
                return false;
            const char quote = m_xml[m_at++];
            const std::size_t close = m_xml.find(quote, m_at);
            if (close == std::string_view::npos)
                return false;
            std::string_view uri = m_xml.substr(m_at, close - m_at);
            if (!isPlainUri(uri, m_envelopeVersions))
                return false;
            // XML allows an attribute once per element; gSOAP refuses a
            // repeated one.
            for (std::size_t i = tag.scope; i < m_scope.size(); ++i)
                if (m_scope[i].first == prefix)
                    return false;
            // An outer binding of the same prefix stays below this one and applies again once this
            // element is closed.
            m_scope.push_back({prefix, uri});
            m_at = close + 1;
        }
        // The name is resolved only after the attributes, because an element may use a prefix that
        // it declares itself, as in `<a:Request xmlns:a="...">`.
        const std::size_t colon = tag.name.find(':');
        std::string_view prefix = colon == std::string_view::npos ? std::string_view() : tag.name.substr(0, colon);
        tag.local = colon == std::string_view::npos ? tag.name : tag.name.substr(colon + 1);
        if (tag.local.empty() || tag.local.find(':') != std::string_view::npos)
            return false;
        if (!lookUp(prefix, tag.uri))
            return false;
        // An empty element has no end tag that could drop its declarations, so they go here.
        // `tag.uri` stays valid, as it points into the input and not into the stack.
        if (tag.empty)
            m_scope.resize(tag.scope);
        return true;
    }

    // Compares the name as written, prefix included, so a different prefix bound to the same URI
    // does not close the element. For a tag "Topic", "</Topics>" fails too, since only white space
    // may stand between the name and '>'.
    bool endTag(const Tag& tag)
    {
        skipSpace();
        if (m_xml.compare(m_at, 2, "</") != 0 || m_xml.compare(m_at + 2, tag.name.size(), tag.name) != 0)
            return false;
        m_at += 2 + tag.name.size();
        skipSpace();
        if (m_at >= m_xml.size() || m_xml[m_at] != '>')
            return false;
        ++m_at;
        m_scope.resize(tag.scope);
        return true;
    }

    // Whether the next markup is an end tag (of the element around).
    bool atEndTag()
    {
        // Also answers false at the end of the input. Loops that run until this is true still stop
        // there, because startTag then fails.
        skipSpace();
        return m_xml.compare(m_at, 2, "</") == 0;
    }

    // The text of a simple element up to its end tag, references decoded.
    bool text(const Tag& tag, std::string& out)
    {
        out.clear();
        if (tag.empty)
            return true;
        // The text ends at the first '<' of whatever kind. A comment, a CDATA section or a child
        // element therefore fails in endTagDirect, which accepts nothing but this element's end
        // tag.
        const std::size_t open = m_xml.find('<', m_at);
        if (open == std::string_view::npos)
            return false;
        std::string_view raw = m_xml.substr(m_at, open - m_at);
        // Text with white space at either end is refused rather than trimmed, and so is text made
        // of white space alone.
        if (!raw.empty() && (isSpace(raw.front()) || isSpace(raw.back())))
            return false;
        if (!isPlainText(raw))
            return false;
        std::size_t from = 0;
        // Decodes in one pass that never looks at its own output: "&amp;lt;" becomes "&lt;" and
        // not "<". Numeric references such as "&#65;" match none of the names and are refused.
        for (std::size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', from)) {
            out.append(raw.data() + from, amp - from);
            const std::size_t semi = raw.find(';', amp);
            if (semi == std::string_view::npos)
                return false;
            const std::string_view entity = raw.substr(amp + 1, semi - amp - 1);
            if (entity == "amp")
                out += '&';
            else if (entity == "lt")
                out += '<';
            else if (entity == "gt")
                out += '>';
            else if (entity == "quot")
                out += '"';
            else if (entity == "apos")
                out += '\'';
            else
                return false;
            from = semi + 1;
        }
        out.append(raw.data() + from, raw.size() - from);
        m_at = open;
        return endTagDirect(tag);
    }

    bool integer(const Tag& tag, int& value)
    {
        if (tag.empty)
            return false;
        const std::size_t open = m_xml.find('<', m_at);
        if (open == std::string_view::npos)
            return false;
        std::string_view digits = m_xml.substr(m_at, open - m_at);
        bool negative = false;
        if (!digits.empty() && digits.front() == '-') {
            negative = true;
            digits.remove_prefix(1);
        }
        // Nine digits reach 999999999 at most, which fits a 32-bit int, so the sum below cannot
        // overflow. Leading zeros count as well: "0000000001" has ten digits and is refused, as
        // are "+5" and blanks around the number.
        if (digits.empty() || digits.size() > 9)
            return false;
        long long number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            number = number * 10 + (c - '0');
        }
        value = static_cast<int>(negative ? -number : number);
        m_at = open;
        return endTagDirect(tag);
    }

    // The content of "Payload": nothing, or one element taken byte for
    // byte, its own markup untouched.
    bool payload(const Tag& tag, std::string& out)
    {
        out.clear();
        if (m_xml.compare(m_at, 2, "</") == 0)
            return endTagDirect(tag);
        const std::size_t start = m_at;
        // Both lists are members so that their room is reused; they have to be emptied before each
        // payload.
        std::vector<std::string_view>& open = m_payloadNames;
        open.clear();
        m_payloadAttributes.clear();
        // The first start tag in the form gSOAP writes it back in.
        if (!payloadTag(true, open))
            return false;
        // If the first element closes itself, as in "<a/>", nothing was pushed and the loop does
        // not run.
        while (!open.empty()) {
            const char* lt = static_cast<const char*>(
                std::memchr(m_xml.data() + m_at, '<', m_xml.size() - m_at));
            if (lt == nullptr)
                return false;
            // gSOAP's copy of the markup takes "/>" in text for the end of
            // an element.
            const std::size_t textEnd = static_cast<std::size_t>(lt - m_xml.data());
            if (m_xml.substr(m_at, textEnd - m_at).find("/>") != std::string_view::npos)
                return false;
            m_at = textEnd;
            if (m_at + 1 >= m_xml.size())
                return false;
            const char next = m_xml[m_at + 1];
            if (next == '/') {
                // Inside the payload an end tag must be exactly "</name>", without white space
                // before '>'. The 3 added below counts "</" and ">".
                const std::string_view name = open.back();
                if (m_xml.compare(m_at + 2, name.size(), name) != 0 || m_at + 2 + name.size() >= m_xml.size() ||
                    m_xml[m_at + 2 + name.size()] != '>')
                    return false;
                m_at += 3 + name.size();
                // Once the first element is popped, the loop ends and only Payload's end tag may
                // follow, so a second element side by side is refused.
                open.pop_back();
            } else if (!payloadTag(false, open) || open.size() > kMaxPayloadDepth) {
                // The size is tested after the push: 200 open elements pass and the 201st is
                // refused. An element that closes itself is not pushed and does not count.
                return false;
            }
        }
        // The walk above looks at structure only. The bytes are checked here in one go over the
        // whole element, which covers tags, attribute values and text alike.
        std::string_view element = m_xml.substr(start, m_at - start);
        // gSOAP re-encodes malformed UTF-8, ends the text at a zero byte
        // and reads the references it passes through.
        if (std::memchr(element.data(), '\0', element.size()) != nullptr ||
            std::memchr(element.data(), '\r', element.size()) != nullptr || !isWellFormedUtf8(element) ||
            !namedReferencesOnly(element))
            return false;
        out.assign(element.data(), element.size());
        return endTagDirect(tag);
    }

    // The end of the input, with the SOAP namespaces declared all of the
    // one version.
    bool finish(int soapVersion)
    {
        skipSpace();
        // The mask keeps the bits that do not belong to the envelope's version. With version 2 and
        // both kinds seen, 3 & ~2 leaves 1 and the request is refused. This has to come last,
        // since declarations on the payload's first tag add bits as well.
        return atEnd() && (m_envelopeVersions & ~(soapVersion == 2 ? 2u : 1u)) == 0;
    }

private:
    // A name; one longer than gSOAP keeps whole is made to fail the tag.
    std::string_view name()
    {
        const std::size_t from = m_at;
        while (m_at < m_xml.size() && isNameChar(static_cast<unsigned char>(m_xml[m_at])))
            ++m_at;
        // Moving to the end of the input makes the caller's next check fail, so an overlong name
        // needs no error result of its own. The view returned in that case reaches to the end of
        // the input and must not be used as a name. Without a name character at the position the
        // result is empty.
        if (m_at - from > kMaxNameBytes)
            m_at = m_xml.size();
        return m_xml.substr(from, m_at - from);
    }

    bool lookUp(std::string_view prefix, std::string_view& uri) const
    {
        // Goes from the newest binding to the oldest, so a prefix declared again on an inner
        // element hides the outer declaration.
        for (auto it = m_scope.rbegin(); it != m_scope.rend(); ++it) {
            if (it->first == prefix) {
                uri = it->second;
                return true;
            }
        }
        return false;   // unbound, or no default namespace
    }

    // An end tag right here, without white space before it.
    bool endTagDirect(const Tag& tag)
    {
        // An element that closed itself has no end tag to read, and startTag has already dropped
        // its declarations.
        if (tag.empty)
            return true;
        // endTag would skip this white space silently. Refusing it here stops a payload followed
        // by a blank from being accepted with the blank lost.
        if (m_at < m_xml.size() && isSpace(m_xml[m_at]))
            return false;
        return endTag(tag);
    }

    // A start tag inside the payload.  The first one must be in the form
    // gSOAP writes back (single spaces, double quotes, no references);
    // inner ones only need their end found where a plain scan finds it.
    bool payloadTag(bool first, std::vector<std::string_view>& open)
    {
        if (m_at + 1 >= m_xml.size() || m_xml[m_at] != '<' || !isNameChar(static_cast<unsigned char>(m_xml[m_at + 1])))
            return false;
        ++m_at;
        const std::string_view tagName = name();
        for (;;) {
            if (m_at >= m_xml.size())
                return false;
            const char c = m_xml[m_at];
            if (c == '>') {
                ++m_at;
                open.push_back(tagName);
                return true;
            }
            if (c == '/') {
                if (m_xml.compare(m_at, 2, "/>") != 0)
                    return false;
                m_at += 2;
                return true;
            }
            if (first) {
                // One space and then a name must follow, so `<a >` and `<a />` are both refused on
                // the first tag.
                if (c != ' ' || m_at + 1 >= m_xml.size() || !isNameChar(static_cast<unsigned char>(m_xml[m_at + 1])))
                    return false;
                ++m_at;
                // gSOAP reads this tag's attributes itself: namespace
                // declarations and plain attributes only.
                const std::string_view attribute = name();
                // Names are compared as written, without resolving prefixes.
                for (std::string_view seen : m_payloadAttributes)
                    if (seen == attribute)
                        return false;
                m_payloadAttributes.push_back(attribute);
                const bool declaration = attribute == "xmlns" || attribute.compare(0, 6, "xmlns:") == 0;
                // Besides prefixed attributes such as `xsi:type`, this turns away id, href and
                // ref, which SOAP encoding uses to link elements to one another.
                if ((!declaration && attribute.find(':') != std::string_view::npos) || attribute == "id" ||
                    attribute == "href" || attribute == "ref")
                    return false;
                if (m_xml.compare(m_at, 2, "=\"") != 0)
                    return false;
                m_at += 2;
                const std::size_t close = m_xml.find('"', m_at);
                if (close == std::string_view::npos)
                    return false;
                const std::string_view value = m_xml.substr(m_at, close - m_at);
                // gSOAP reads the value as attribute text: control characters
                // it refuses or turns into spaces.
                if (value.size() > kMaxValueBytes || value.find_first_of("&<>") != std::string_view::npos)
                    return false;
                for (char v : value)
                    if (static_cast<unsigned char>(v) < 0x20 || v == 0x7f)
                        return false;
                // The call also records the SOAP version of the URI, so an envelope namespace
                // declared on the payload's first tag counts in finish.
                if (declaration && !isPlainUri(value, m_envelopeVersions))
                    return false;
                m_at = close + 1;
                // Only a space, '>' or '/' may follow the closing quote. The input's end is let
                // through here and fails at the top of the loop.
                if (m_at < m_xml.size() && m_xml[m_at] != ' ' && m_xml[m_at] != '>' && m_xml[m_at] != '/')
                    return false;
            } else {
                if (c == '<' || c == '!' || c == '?')
                    return false;
                if (c == '"' || c == '\'') {
                    const std::size_t close = m_xml.find(c, m_at + 1);
                    if (close == std::string_view::npos)
                        return false;
                    const std::string_view value = m_xml.substr(m_at + 1, close - m_at - 1);
                    if (value.find_first_of("<>/") != std::string_view::npos)
                        return false;
                    m_at = close + 1;
                } else {
                    // Other characters of an inner tag, such as attribute names, '=' and spaces,
                    // pass one by one without a check of their order.
                    ++m_at;
                }
            }
        }
    }

    std::string_view m_xml;
    std::size_t m_at = 0;
    // A stack of prefix and URI pairs with the innermost declarations at the back; the `scope` of
    // a tag is an index into it.
    std::vector<std::pair<std::string_view, std::string_view>> m_scope;
    std::vector<std::string_view> m_payloadNames;
    std::vector<std::string_view> m_payloadAttributes;
    unsigned m_envelopeVersions = 0;   // bit 0: SOAP 1.1 namespaces seen, bit 1: SOAP 1.2
};

using Operation = ContractRequest::Operation;

// Names are matched with regard to case. None makes readContractRequest return false.
Operation operationNamed(std::string_view local)
{
    if (local == "SendMessage")
        return Operation::SendMessage;
    if (local == "GetMessage")
        return Operation::GetMessage;
    if (local == "SubscribeTopic")
        return Operation::SubscribeTopic;
    if (local == "UnsubscribeTopic")
        return Operation::UnsubscribeTopic;
    return Operation::None;
}

// The wire message's children, each once, in any order.
bool readMessage(Scanner& in, ContractRequest& out)
{
    ns3__LocalMessageType& m = out.message;
    enum Seen : unsigned {
        Token = 1, Topic = 2, ReplyTopic = 4, Type = 8, Priority = 16, DeliveryMode = 32, SessionId = 64,
        MessageId = 128, Payload = 256
    };
    // The bits add up to 159. DeliveryMode, SessionId and Payload are left out because a message
    // may come without them.
    constexpr unsigned kRequired = Token | Topic | ReplyTopic | Type | Priority | MessageId;
    unsigned seen = 0;
    // `out` is reused, so these may still be set from an earlier request. A child that is absent
    // this time must read as null.
    m.DeliveryMode = nullptr;
    m.SessionId = nullptr;
    m.Payload = nullptr;
    while (!in.atEndTag()) {
        Scanner::Tag child;
        if (!in.startTag(child) || child.uri != kTypesNs)
            return false;
        unsigned bit = 0;
        bool ok = false;
        const std::string_view n = child.local;
        if (n == "Token") {
            bit = Token;
            ok = in.text(child, m.Token);
        } else if (n == "Topic") {
            bit = Topic;
            ok = in.text(child, m.Topic);
        } else if (n == "ReplyTopic") {
            bit = ReplyTopic;
            ok = in.text(child, m.ReplyTopic);
        } else if (n == "Type") {
            bit = Type;
            ok = in.text(child, m.Type);
        } else if (n == "Priority") {
            bit = Priority;
            ok = in.integer(child, m.Priority);
        } else if (n == "DeliveryMode") {
            bit = DeliveryMode;
            ok = in.integer(child, out.deliveryMode);
            // The optional fields point at members of `out` itself, so nothing is allocated and
            // the pointers hold as long as that object does.
            m.DeliveryMode = &out.deliveryMode;
        } else if (n == "SessionId") {
            bit = SessionId;
            ok = in.text(child, out.sessionId);
            m.SessionId = &out.sessionId;
        } else if (n == "MessageId") {
            bit = MessageId;
            ok = in.text(child, m.MessageId);
        } else if (n == "Payload") {
            bit = Payload;
            // "<Payload/>" holds no markup; "<Payload></Payload>" holds
            // an empty one.
            ok = child.empty || in.payload(child, out.payloadXml);
            // The pointer is taken after payload has filled the string, since the assignment may
            // move its buffer. For "<Payload/>" the string keeps its old content, and the null
            // pointer is what marks it as unused.
            out.payload.__any = child.empty ? nullptr : const_cast<char*>(out.payloadXml.c_str());
            m.Payload = &out.payload;
        }
        // An unknown child leaves `ok` false and ends here. A repeated one has by now overwritten
        // the first value, which does not matter because the whole request is refused.
        if (!ok || (seen & bit) != 0)
            return false;
        seen |= bit;
    }
    return (seen & kRequired) == kRequired;
}

// Accepts exactly one child, a Token. A second child is refused by testing `seen` before it is
// read, and a record without children fails at the end.
bool readToken(Scanner& in, ns3__TokenType& token)
{
    bool seen = false;
    while (!in.atEndTag()) {
        Scanner::Tag child;
        if (seen || !in.startTag(child) || child.uri != kTypesNs || child.local != "Token" ||
            !in.text(child, token.Token))
            return false;
        seen = true;
    }
    return seen;
}

bool readSubscription(Scanner& in, ns3__SubscriptionType& subscription)
{
    bool token = false;
    bool topic = false;
    while (!in.atEndTag()) {
        Scanner::Tag child;
        if (!in.startTag(child) || child.uri != kTypesNs)
            return false;
        // A second Token no longer meets this condition and falls through to the refusal, just as
        // an unknown name does. The same holds for Topic, and the two may come in either order.
        if (child.local == "Token" && !token) {
            if (!in.text(child, subscription.Token))
                return false;
            token = true;
        } else if (child.local == "Topic" && !topic) {
            if (!in.text(child, subscription.Topic))
                return false;
            topic = true;
        } else {
            return false;
        }
    }
    return token && topic;
}

}  // namespace

bool readContractRequest(std::string_view request, ContractRequest& out)
{
    // Cleared first, so a failed read leaves None behind even if `out` held an earlier request.
    // Other fields may by then hold parts of the refused one and must not be used.
    out.operation = Operation::None;
    PlainHead head;
    if (!readPlainHead(request, head))
        return false;
    Scanner in(head.body);
    if (!in.skipDeclaration())
        return false;
    Scanner::Tag envelope, body, operation, record;
    if (!in.startTag(envelope) || envelope.empty || envelope.local != "Envelope")
        return false;
    // The envelope's namespace decides the version. A SOAP 1.2 request is taken only if its head
    // names an action.
    if (envelope.uri == kSoap11Envelope)
        out.soapVersion = 1;
    else if (envelope.uri == kSoap12Envelope && !head.action.empty())
        out.soapVersion = 2;
    else
        return false;
    // A Header, even an empty one, is gSOAP's to read.
    if (!in.startTag(body) || body.empty || body.uri != envelope.uri || body.local != "Body")
        return false;
    if (!in.startTag(operation) || operation.empty || operation.uri != kServiceNs)
        return false;
    const Operation op = operationNamed(operation.local);
    if (op == Operation::None)
        return false;
    if (!in.startTag(record) || record.empty || record.uri != kServiceNs || record.local != "Request")
        return false;
    bool ok = false;
    // Each case also points the operation's Request at the record inside `out`, whether or not the
    // read succeeded; `ok` is tested once for all of them below.
    switch (op) {
    case Operation::SendMessage:
        ok = readMessage(in, out);
        out.send.Request = &out.message;
        break;
    case Operation::GetMessage:
        ok = readToken(in, out.token);
        out.get.Request = &out.token;
        break;
    case Operation::SubscribeTopic:
        ok = readSubscription(in, out.subscription);
        out.subscribe.Request = &out.subscription;
        break;
    case Operation::UnsubscribeTopic:
        ok = readSubscription(in, out.subscription);
        out.unsubscribe.Request = &out.subscription;
        break;
    case Operation::None:
        break;
    }
    // The end tags are taken from the innermost outwards, as each call cuts the bindings back to
    // the state before its element.
    if (!ok || !in.endTag(record) || !in.endTag(operation) || !in.endTag(body) || !in.endTag(envelope) ||
        !in.finish(out.soapVersion))
        return false;
    // Reached only after the whole input has been accepted. The action is copied because the
    // head's view points into the request's bytes, while `out` may be used after they are gone.
    out.keepAlive = head.keepAlive;
    out.action.assign(head.action.data(), head.action.size());
    out.operation = op;
    return true;
}

}  // namespace service
}  // namespace relaygate
