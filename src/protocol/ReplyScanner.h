#ifndef RELAYGATE_PROTOCOL_REPLY_SCANNER_H
#define RELAYGATE_PROTOCOL_REPLY_SCANNER_H

#include <cstddef>
#include <vector>

namespace relaygate {

// Looks at the body of a reply as it arrives, ahead of gSOAP's reader, for
// what that reader would take wrongly without a word: an entity reference
// other than the five XML defines (gSOAP turns an unknown name into U+007F,
// HTML names into their characters, and reads only seven characters of a
// reference), or a character reference to a character XML does not allow.
// It also counts the namespace declarations in scope, which gSOAP's reader
// searches for every name it resolves, so that a reply cannot make that
// search long.  Comments, CDATA sections and processing instructions are
// stepped over.  The body may arrive in pieces of any size.
class ReplyScanner {
public:
    enum class Finding { None, UndefinedReference, TooManyNamespaces };

    explicit ReplyScanner(std::size_t maxNamespacesInScope);

    void reset();

    // False once the body has shown a finding; the scanner then stays
    // failed until reset.
    bool scan(const char* data, std::size_t size);

    Finding finding() const { return m_finding; }

private:
    enum class State {
        Text,
        MarkupOpen,   // after '<'
        Bang,         // after "<!": comment, CDATA or declaration
        Comment,
        CData,
        Instruction,  // "<?...?>"
        Declaration,  // "<!DOCTYPE ...>" and the like
        EndTag,
        TagName,
        InTag,
        AttributeName,
        AfterAttributeName,
        BeforeValue,
        Value,
        Reference,    // after '&', in text or in a value
    };

    bool step(char c);
    bool endReference();
    void endAttributeName();
    bool endStartTag(bool selfClosing);
    void endElement();

    static const std::size_t kMaxReference = 8;   // the name and one more
    static const std::size_t kDeclarationPrefix = 6;   // "xmlns" and what follows it

    // Elements that declare namespaces, innermost last: their depth and
    // how many they declare.  Never more entries than declarations in scope.
    struct Declaring {
        std::size_t depth;
        std::size_t declarations;
    };

    State m_state;
    State m_afterReference;
    char m_quote;
    std::size_t m_run;                 // dashes, brackets or characters matched so far
    bool m_bangComment;                // "<!-" seen
    std::size_t m_declarationDepth;
    char m_reference[kMaxReference + 1];
    std::size_t m_referenceLength;
    char m_namePrefix[kDeclarationPrefix];
    std::size_t m_nameLength;
    bool m_previousWasSlash;           // a '/' just before '>' closes the element
    std::size_t m_tagDeclarations;
    std::size_t m_depth;
    std::vector<Declaring> m_declaring;
    std::size_t m_inScope;
    const std::size_t m_maxInScope;
    Finding m_finding;
};

}  // namespace relaygate

#endif
